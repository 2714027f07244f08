/*
 * Checks the port read and write helpers and the shell-driven pin query against files in a
 * temporary directory that takes the place of the GPIO root. A test lays files down with Put,
 * calls the helper, then compares the return value, the files as Content reads them back, and
 * often the log lines. The pin query writes the pin number to `export`, reads `gpio<pin>/value`
 * and writes the number to `unexport`, so those files show how far it got. Injected faults stop it
 * at chosen steps, and hostile root strings check its quoting.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/handle.h"
#include "device/gpio.h"
#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using Lines = std::vector<std::string>;

const std::string kE = "E ZuvAvuzaraZezudo: ";

class GpioTest : public DeviceTest {
protected:
    std::string Path(const std::string &name) const { return dir_.Path(name); }

    // Creates or truncates the file. Only one missing directory level is made, and mkdir's result
    // is ignored so that an existing directory will do; a deeper missing path fails at open. A
    // failed ASSERT leaves Put only, and the calling test goes on.
    void Put(const std::string &name, const std::string &content) const
    {
        size_t slash = name.rfind('/');
        if (slash != std::string::npos) mkdir(Path(name.substr(0, slash)).c_str(), 0755);
        zuv::UniqueFd fd(open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }

    // A file that cannot be opened gives "(missing)", which keeps it apart from an existing empty
    // file, which gives "". Tests use this to prove that a step never created its file.
    std::string Content(const std::string &name) const
    {
        zuv::UniqueFd fd(open(Path(name).c_str(), O_RDONLY));
        if (!fd.valid()) return "(missing)";
        std::string text;
        char chunk[256];
        for (ssize_t n; (n = read(fd.get(), chunk, sizeof(chunk))) > 0;) text.append(chunk, static_cast<size_t>(n));
        return text;
    }

    TempDir dir_ {"zuvgpio"};
};

TEST_F(GpioTest, ReadPortCopiesWhatOneReadGives)
{
    Put("empty", "");
    Put("level", "1\n");
    // The 7s show which bytes ReadPort touches: none for the empty file, two for "1\n". No
    // terminator is added, and success returns 0, not the byte count.
    uint8_t dst[4] = {7, 7, 7, 7};
    EXPECT_EQ(ReadPort(Path("empty").c_str(), dst, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4), (std::vector<uint8_t> {7, 7, 7, 7}));
    EXPECT_EQ(ReadPort(Path("level").c_str(), dst, 4), 0);
    EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4), (std::vector<uint8_t> {'1', '\n', 7, 7}));
    EXPECT_EQ(logs_.Lines(), Lines {});
}

TEST_F(GpioTest, ReadPortFailures)
{
    uint8_t dst[4] = {};
    EXPECT_EQ(ReadPort(nullptr, dst, 4), -1);
    EXPECT_EQ(ReadPort(dir_.path().c_str(), nullptr, 4), -1);
    EXPECT_EQ(ReadPort(dir_.path().c_str(), dst, 0), -1);
    EXPECT_EQ(ReadPort(Path("missing").c_str(), dst, 4), -1);
    // A directory can be opened read-only, so this call gets past open and fails in read, unlike
    // the missing path above.
    EXPECT_EQ(ReadPort(dir_.path().c_str(), dst, 4), -1);
    EXPECT_EQ(logs_.Lines(), (Lines {
                                 kE + "ReadPort: path is NULL.",
                                 kE + "ReadPort: dst is NULL.",
                                 kE + "ReadPort: len is invalid.",
                                 kE + "ReadPort: open " + Path("missing") + " fail, No such file or directory.",
                                 kE + "ReadPort: read " + dir_.path() + " fail, Is a directory.",
                             }));
}

TEST_F(GpioTest, WritePortWritesTheTextOverTheStartOfTheFile)
{
    // Five characters are overwritten by three: "abcxx" shows that the file is neither truncated
    // nor given a terminator.
    Put("port", "xxxxx");
    EXPECT_EQ(WritePort(Path("port").c_str(), "abc"), 0);
    EXPECT_EQ(Content("port"), "abcxx");
    EXPECT_EQ(logs_.Lines(), Lines {});
}

TEST_F(GpioTest, WritePortFailures)
{
    EXPECT_EQ(WritePort(nullptr, "abc"), -1);
    // The path is missing here too, yet the expected line names src: the arguments are checked
    // before anything is opened.
    EXPECT_EQ(WritePort(Path("missing").c_str(), nullptr), -1);
    EXPECT_EQ(WritePort(Path("missing").c_str(), ""), -1);
    EXPECT_EQ(WritePort(Path("missing").c_str(), "abc"), -1);
    EXPECT_EQ(Content("missing"), "(missing)");
    // /dev/full opens normally and fails writes with ENOSPC, which reaches the write error without
    // filling a disk.
    EXPECT_EQ(WritePort("/dev/full", "abc"), -1);
    EXPECT_EQ(logs_.Lines(), (Lines {
                                 kE + "WritePort: path is NULL.",
                                 kE + "WritePort: src is NULL.",
                                 kE + "WritePort: src len is invalid.",
                                 kE + "WritePort: open " + Path("missing") + " fail, No such file or directory.",
                                 kE + "WritePort: write /dev/full fail, No space left on device.",
                             }));
}

TEST_F(GpioTest, PinLevelsThroughTheShell)
{
    struct Case {
        int32_t pin;
        const char *value;  // content of gpio<pin>/value; null: no such file
        int32_t level;
    };
    // The value is read as a leading decimal number: blanks are skipped, "42abc" stops at 42, and
    // a number too large for int becomes INT_MAX. A missing or empty value file gives 0, the same
    // as a real low level. Negative pins are not refused.
    const Case cases[] = {
        {5, "1\n", 1},
        {6, "0\n", 0},
        {7, nullptr, 0},
        {-3, "1\n", 1},
        {8, "  42abc\n", 42},
        {9, "-12\n", -12},
        {10, "99999999999\n", INT_MAX},
        {11, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pin);
        std::string pin = std::to_string(c.pin);
        if (c.value) Put("gpio" + pin + "/value", c.value);
        EXPECT_EQ(zuv::GetPinValUnder(dir_.path().c_str(), c.pin), c.level);
        // Exported first and unexported again afterwards, whatever the value file held.
        EXPECT_EQ(Content("export"), pin + "\n");
        // The rows share one directory, yet each file holds just this row's pin, so a write
        // replaces the earlier content instead of adding to it.
        EXPECT_EQ(Content("unexport"), pin + "\n");
    }
    EXPECT_EQ(logs_.Lines(), Lines {});
}

// The shipped library builds its commands only from its built-in root; the seam takes any
// root, so the quoting is pinned here. Each root below carries one kind of shell syntax
// and would run `run/export` (which leaves a marker) or write a file of its own.
TEST_F(GpioTest, ShellSyntaxInTheRootRunsNothingThoughTheShippedRootIsBuiltIn)
{
    const std::string &dir = dir_.path();
    Put("run/export", "#!/bin/sh\ntouch '" + dir + "/marker'\n");
    // Put creates files with mode 0644; without the execute bit the script could never run and the
    // test would prove nothing.
    ASSERT_EQ(chmod(Path("run/export").c_str(), 0755), 0);
    const std::string run = dir + "/run";
    const std::vector<std::string> roots = {
        dir + ";" + run,  // echo 1 > DIR;DIR/run/export
        dir + "|" + run,
        dir + "&" + run,
        dir + "\n" + run,
        dir + "/$(" + run + "/export)",
        dir + "/`" + run + "/export`",
        dir + "/marker x",  // echo 1 > DIR/marker x/export
        "",
    };
    for (const std::string &root : roots) {
        SCOPED_TRACE(root);
        EXPECT_EQ(zuv::GetPinValUnder(root.c_str(), 1), -1);
        EXPECT_EQ(Content("marker"), "(missing)");
        // Clears a marker left by a failing root, so that the next root is judged on its own.
        RemoveTree(Path("marker"));
    }
    EXPECT_EQ(zuv::GetPinValUnder(nullptr, 1), -1);
    // The plain directory is a prefix of most roots, so a root cut off at its special character
    // could have written here.
    EXPECT_EQ(Content("export"), "(missing)");

    // The marker script does run when called: the cases above would see it.
    ASSERT_EQ(std::system(Path("run/export").c_str()), 0);
    // touch leaves an empty file, so "" means that the script ran.
    EXPECT_EQ(Content("marker"), "");
}

TEST_F(GpioTest, FailingStepsReturnTheirCodes)
{
    // Level 1 equals none of the codes below, so a fault that failed to strike would show up as a
    // wrong result.
    Put("gpio4/value", "1\n");
    struct Case {
        ZuvSimCall call;
        uint32_t skip;  // calls of that routine that pass first
        int32_t code;
        bool exported;
    };
    // The injected code comes back unchanged, as 22 and 34 show. With skip 0 the first sprintf_s
    // fails before the export, so no file appears; with skip 1 that call passes, the pin is
    // exported, and the second sprintf_s fails.
    const Case cases[] = {
        {ZUV_SIM_SPRINTF_S, 0, -1, false}, {ZUV_SIM_MEMSET_S, 0, 22, true},
        {ZUV_SIM_SPRINTF_S, 1, -1, true},  {ZUV_SIM_MEMSET_S, 1, 34, true},  // the pin stays exported
        {ZUV_SIM_MEMSET_S, 2, 22, true},   {ZUV_SIM_SPRINTF_S, 2, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.call) + " after " + std::to_string(c.skip));
        // Both files go before each row, or an export left by the previous row would pass for this
        // one's.
        RemoveTree(Path("export"));
        RemoveTree(Path("unexport"));
        ZuvSimClearFaults();
        ZuvSimFailCall(c.call, c.code, c.skip, 1);
        EXPECT_EQ(zuv::GetPinValUnder(dir_.path().c_str(), 4), c.code);
        EXPECT_EQ(Content("export"), c.exported ? "4\n" : "(missing)");
        EXPECT_EQ(Content("unexport"), "(missing)");  // no unexport after a failed step
    }
}

}  // namespace
}  // namespace zuvtest
