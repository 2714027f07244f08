// Every program and shared library the build makes looks for libraries only in folders
// named absolutely or from its own folder ($ORIGIN). The loader takes an empty entry of a
// run path, ".", and any other relative entry from the current folder of whoever starts
// the program: a build-tree program started in a folder holding a libcrypto.so.3 would
// load that copy.
#include <algorithm>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "elf_file.h"

namespace zuvtest {
namespace {

// The run path's entries, the empty ones kept.
std::vector<std::string> Entries(const std::string &runPath)
{
    std::vector<std::string> entries;
    size_t start = 0;
    for (size_t colon; (colon = runPath.find(':', start)) != std::string::npos; start = colon + 1) {
        entries.push_back(runPath.substr(start, colon - start));
    }
    entries.push_back(runPath.substr(start));
    return entries;
}

// An absolute folder, or $ORIGIN (${ORIGIN}) alone or followed by a path.
bool IsAnchored(const std::string &entry)
{
    if (!entry.empty() && entry[0] == '/') return true;
    for (std::string_view origin : {"$ORIGIN", "${ORIGIN}"}) {
        if (entry.compare(0, origin.size(), origin) == 0 &&
            (entry.size() == origin.size() || entry[origin.size()] == '/')) {
            return true;
        }
    }
    return false;
}

// Each entry the loader would take from the current folder, as "file: run path [entry]".
std::vector<std::string> UnanchoredEntries(const std::string &file, const std::vector<std::string> &runPaths)
{
    std::vector<std::string> found;
    for (const std::string &runPath : runPaths) {
        for (const std::string &entry : Entries(runPath)) {
            if (!IsAnchored(entry)) found.push_back(file + ": " + runPath + " [" + entry + "]");
        }
    }
    return found;
}

std::vector<std::string> BuiltFiles()
{
    std::ifstream in(ZUV_BUILT_FILES);
    std::vector<std::string> files;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) files.push_back(line);
    }
    return files;
}

TEST(RunPaths, TheCheckRefusesEmptyDotAndRelativeEntries)
{
    using Found = std::vector<std::string>;
    EXPECT_EQ(UnanchoredEntries("f", {"/usr/lib:$ORIGIN:$ORIGIN/../lib:${ORIGIN}/platform"}), Found {});
    EXPECT_EQ(UnanchoredEntries("f", {}), Found {});
    EXPECT_EQ(UnanchoredEntries("f", {"/b/src/platform:"}), Found {"f: /b/src/platform: []"});
    EXPECT_EQ(UnanchoredEntries("f", {":::"}), (Found {"f: ::: []", "f: ::: []", "f: ::: []", "f: ::: []"}));
    EXPECT_EQ(UnanchoredEntries("f", {""}), Found {"f:  []"});
    EXPECT_EQ(UnanchoredEntries("f", {"/lib::/usr/lib"}), Found {"f: /lib::/usr/lib []"});
    EXPECT_EQ(UnanchoredEntries("f", {".", "lib:./lib"}),
              (Found {"f: . [.]", "f: lib:./lib [lib]", "f: lib:./lib [./lib]"}));
    EXPECT_EQ(UnanchoredEntries("f", {"$ORIGINAL:$LIB/x:${ORIGIN}x"}),
              (Found {"f: $ORIGINAL:$LIB/x:${ORIGIN}x [$ORIGINAL]", "f: $ORIGINAL:$LIB/x:${ORIGIN}x [$LIB/x]",
                      "f: $ORIGINAL:$LIB/x:${ORIGIN}x [${ORIGIN}x]"}));
}

TEST(RunPaths, EveryBuiltProgramAndLibraryTakesLibrariesOnlyFromAnchoredFolders)
{
    std::vector<std::string> files = BuiltFiles();
    // The list is the build's: it holds the library and this program.
    ASSERT_NE(std::find(files.begin(), files.end(), ZUV_LIBRARY_PATH), files.end()) << ZUV_BUILT_FILES;
    ASSERT_NE(std::find(files.begin(), files.end(), ZUV_THIS_PROGRAM), files.end()) << ZUV_BUILT_FILES;
    std::vector<std::string> found;
    for (const std::string &file : files) {
        SCOPED_TRACE(file);
        try {
            std::vector<std::string> bad = UnanchoredEntries(file, ElfFile(file).RunPaths());
            found.insert(found.end(), bad.begin(), bad.end());
        } catch (const std::exception &error) {
            ADD_FAILURE() << error.what();
        }
    }
    EXPECT_EQ(found, std::vector<std::string> {});
}

}  // namespace
}  // namespace zuvtest
