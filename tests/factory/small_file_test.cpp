// The producer's one reader of small files (keys, pass phrases, command texts): the whole
// file up to its bound, and errors that name the file and why.
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "temp_device.h"
#include "factory/signer.h"
#include "factory/small_file.h"

namespace zuvtest {
namespace {

TEST(SmallFileTest, ReadsUpToItsBoundAndSaysWhyNot)
{
    TempDir dir("small-file");
    constexpr size_t kMax = 5000;  // more than one read of the reader's buffer
    auto write = [&](const char *name, const std::string &text) {
        std::ofstream(dir.Path(name), std::ios::binary) << text;
        return dir.Path(name);
    };
    std::string full(kMax, 'k');
    full[0] = '\0';  // bytes, not a C string
    EXPECT_EQ(zuvfactory::ReadSmallFile(write("full", full), kMax), full);
    EXPECT_EQ(zuvfactory::ReadSmallFile(write("empty", ""), kMax), "");

    const struct Case {
        const char *what;
        std::string path;
        std::string error;
    } cases[] = {
        {"one byte over", write("over", full + "x"), dir.Path("over") + " is larger than 5000 bytes"},
        {"missing", dir.Path("missing"), "cannot read " + dir.Path("missing") + ": No such file or directory"},
        {"a directory", dir.path(), "cannot read " + dir.path() + ": Is a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        try {
            zuvfactory::ReadSmallFile(c.path, kMax);
            ADD_FAILURE() << "read";
        } catch (const zuvfactory::Error &e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

}  // namespace
}  // namespace zuvtest
