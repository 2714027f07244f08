/*
 * Checks logging, the bounded memory and string routines, and parameter lookup. The log tests
 * point ZUV_LOG_FILE at a file in the device directory, log, unset the variable and compare the
 * text; two of them also look at the records captured in logs_. The routine tests need no device
 * and compare return codes together with the bytes left in the destination. The parameter test
 * moves from a device without a parameters file to one with it, and then to no device.
 */
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "begetutil.h"
#include "fixture.h"
#include "hilog.h"
#include "sec_shared.h"

namespace zuvtest {
namespace {

using ServicesTest = DeviceTest;

TEST_F(ServicesTest, LogLineFormat)
{
    std::string file = device_.Path("log.txt");
    ::setenv("ZUV_LOG_FILE", file.c_str(), 1);
    HiLogPrintDictNew(3, 6, 0xD004803, "FacSignedOperationCommon", 0x1234, 8, "%{public}s: parameter invalid\n",
                      "GetFacSignDataTblInfo");
    // This format has no line feed at its end and the next one has two; in the file both make
    // exactly one line.
    HiLogPrintDictNew(3, 4, 0xD004803, "ZuvAvuzaraZezudo", 0, 0, "%{public}s: %{public}d%% no line feed", "x", -3);
    HiLogPrintDictNew(3, 5, 0xD00AB, "T", 0, 0, "two\n\n");
    ::unsetenv("ZUV_LOG_FILE");
    // A missing file turns into empty text, so it fails in the comparison below instead of through
    // an empty optional.
    Bytes written = device_.ReadFile("log.txt").value_or(Bytes {});
    EXPECT_EQ(std::string(written.begin(), written.end()),
              "E D004803/FacSignedOperationCommon: GetFacSignDataTblInfo: parameter invalid\n"
              "I D004803/ZuvAvuzaraZezudo: x: -3% no line feed\n"
              "W D00AB/T: two\n");

    auto records = logs_.Take();
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].type, 3u);
    EXPECT_EQ(records[0].level, 6u);
    EXPECT_EQ(records[0].domain, 0xD004803u);
    EXPECT_EQ(records[0].tag, "FacSignedOperationCommon");
    EXPECT_EQ(records[0].dictId, 0x1234u);
    EXPECT_EQ(records[0].offset, 8u);
    EXPECT_EQ(records[0].format, "%{public}s: parameter invalid\n");
    // The captured message has lost its final line feed, while `format` keeps the one it was
    // given.
    EXPECT_EQ(records[0].message, "GetFacSignDataTblInfo: parameter invalid");
    EXPECT_LT(HiLogPrintDictNew(3, 6, 1, nullptr, 0, 0, "x"), 0);
}

// Whatever bytes an argument holds, a call makes one line: control characters, bytes
// outside ASCII and the backslash itself are shown as "\xNN", in the file and as captured.
TEST_F(ServicesTest, LogArgumentsCannotAddLines)
{
    // The last case shows the order of steps: precision 3 cuts the argument to "ab" and a line
    // feed, width 6 puts three spaces before it, and only then is the line feed written as four
    // characters, so the field ends up 9 long.
    struct Case {
        const char *format;
        const char *arg;
        const char *message;
    } cases[] = {
        {"%{public}s: flag is:%{public}s\n", "\nE FORGE", "F: flag is:\\x0aE FORGE"},
        {"%{public}s: %{public}s", "a\r\tb\x7f\xc3\xa9", "F: a\\x0d\\x09b\\x7f\\xc3\\xa9"},
        {"%{public}s: %{public}s\n", "back\\slash ends\n", "F: back\\x5cslash ends\\x0a"},
        {"%{public}s: [%{public}6.3s]", "ab\ncd", "F: [   ab\\x0a]"},
    };
    std::string file = device_.Path("log.txt");
    ::setenv("ZUV_LOG_FILE", file.c_str(), 1);
    std::string expected;
    for (const Case &c : cases) {
        HiLogPrintDictNew(3, 4, 0xD004803, "T", 0, 0, c.format, "F", c.arg);
        expected += std::string("I D004803/T: ") + c.message + "\n";
    }
    HiLogPrintDictNew(3, 6, 0xD004803, "T", 0, 0, "%{public}s: bad charValue %{public}c\n", "F", '\n');
    // 1 shifted left by 40 needs more than 32 bits, so a lost "z" would show in the number.
    HiLogPrintDictNew(3, 6, 0xD004803, "T", 0, 0,
                      "%{public}s %{public}d %{public}u %{public}zu %{public}02x %{public}p", "ints", -5, 7u,
                      size_t {1} << 40, 0xau, static_cast<void *>(nullptr));
    ::unsetenv("ZUV_LOG_FILE");
    expected += "E D004803/T: F: bad charValue \\x0a\n";
    expected += "E D004803/T: ints -5 7 1099511627776 0a (nil)\n";
    Bytes written = device_.ReadFile("log.txt").value_or(Bytes {});
    EXPECT_EQ(std::string(written.begin(), written.end()), expected);
    auto records = logs_.Take();
    // One record for each of the 4 cases and 2 for the calls after the loop.
    ASSERT_EQ(records.size(), std::size(cases) + 2);
    EXPECT_EQ(records[0].message, cases[0].message);
}

// The log file stays open between lines, but a line always goes to the file the name
// leads to now: another name, a file moved away or removed, are followed at once.
TEST_F(ServicesTest, LogFileFollowsItsName)
{
    auto line = [](const char *text) { HiLogPrintDictNew(3, 4, 0xD004803, "T", 0, 0, "%{public}s\n", text); };
    auto text = [this](const char *name) {
        Bytes bytes = device_.ReadFile(name).value_or(Bytes {});
        return std::string(bytes.begin(), bytes.end());
    };
    std::string a = device_.Path("a.log");
    ::setenv("ZUV_LOG_FILE", a.c_str(), 1);
    line("one");
    // The open file lives on under its new name, so a logger that just kept writing to it would
    // put "two" into a.log.1.
    ASSERT_EQ(::rename(a.c_str(), device_.Path("a.log.1").c_str()), 0);
    line("two");
    // Takes "two" away with it, which is why a.log starts with "three" below.
    device_.Remove("a.log");
    line("three");
    line("four");
    ::setenv("ZUV_LOG_FILE", device_.Path("b.log").c_str(), 1);
    line("five");
    ::setenv("ZUV_LOG_FILE", a.c_str(), 1);
    // Going back to the first name adds to that file and does not start it anew.
    line("six");
    ::unsetenv("ZUV_LOG_FILE");
    EXPECT_EQ(text("a.log.1"), "I D004803/T: one\n");
    EXPECT_EQ(text("a.log"), "I D004803/T: three\nI D004803/T: four\nI D004803/T: six\n");
    EXPECT_EQ(text("b.log"), "I D004803/T: five\n");
}

TEST(SecRoutinesTest, MemcpyS)
{
    // `destMax` is only what memcpy_s is told; the array always has 8 bytes, so a huge capacity
    // can be tried without a buffer of that size.
    struct Case {
        const char *name;
        size_t destMax;
        bool nullDest, nullSrc;
        size_t count;
        int expected;
    };
    const Case cases[] = {
        {"fits", 8, false, false, 8, EOK},
        {"smaller", 8, false, false, 3, EOK},
        {"nothing", 8, false, false, 0, EOK},
        {"too long", 8, false, false, 9, SEC_ERANGE},
        {"null dest", 8, true, false, 1, SEC_EINVAL},
        {"null src", 8, false, true, 1, SEC_EINVAL},
        {"zero capacity", 0, false, false, 0, SEC_EINVAL},
        {"huge capacity", SEC_MEM_MAX_LEN + 1, false, false, 1, SEC_EINVAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char dest[8];
        // Dots mark bytes that were not touched: after a copy of 3, dest[3] to dest[7] must still
        // be dots, and after a refusal all 8.
        std::memset(dest, '.', sizeof(dest));
        const char src[16] = "ABCDEFGHIJKLMNO";
        EXPECT_EQ(memcpy_s(c.nullDest ? nullptr : dest, c.destMax, c.nullSrc ? nullptr : src, c.count), c.expected);
        size_t copied = c.expected == EOK ? c.count : 0;
        for (size_t i = 0; i < sizeof(dest); ++i) EXPECT_EQ(dest[i], i < copied ? src[i] : '.') << i;
    }
    char buf[8] = "abcdefg";
    // Source bytes 0 to 3 and destination bytes 1 to 4 share 1 to 3, so the copy is refused and
    // the buffer stays as it was.
    EXPECT_EQ(memcpy_s(buf + 1, 7, buf, 4), SEC_EOVERLAP);
    EXPECT_STREQ(buf, "abcdefg");
}

TEST(SecRoutinesTest, MemsetStrncpySprintf)
{
    char dest[6] = "abcde";
    EXPECT_EQ(memset_s(dest, 6, 0, 7), SEC_ERANGE);
    EXPECT_STREQ(dest, "abcde");
    EXPECT_EQ(memset_s(dest, 6, 'x', 2), EOK);
    EXPECT_STREQ(dest, "xxcde");
    EXPECT_EQ(memset_s(nullptr, 6, 0, 1), SEC_EINVAL);

    EXPECT_EQ(strncpy_s(dest, 6, "hello", 5), EOK);
    EXPECT_STREQ(dest, "hello");
    // Taking 3 of the 11 characters is no error; a NUL is put after them.
    EXPECT_EQ(strncpy_s(dest, 6, "hello world", 3), EOK);
    EXPECT_STREQ(dest, "hel");
    EXPECT_EQ(strncpy_s(dest, 6, "toolong", 7), SEC_ERANGE);
    // Unlike memcpy_s, strncpy_s changes the destination when the text does not fit: 7 characters
    // and a NUL exceed 6, and the string is emptied.
    EXPECT_EQ(dest[0], '\0');
    EXPECT_EQ(strncpy_s(dest, 6, nullptr, 3), SEC_EINVAL);
    EXPECT_EQ(strncpy_s(nullptr, 6, "a", 1), SEC_EINVAL);

    char text[8] = "keep";
    EXPECT_EQ(sprintf_s(text, 8, "%s-%d", "ab", 12), 5);
    EXPECT_STREQ(text, "ab-12");
    std::strcpy(text, "keep");
    EXPECT_LT(sprintf_s(text, 8, "%s", "12345678"), 0) << "needs 9 bytes with its NUL";
    EXPECT_STREQ(text, "keep") << "unchanged on failure";
    EXPECT_LT(sprintf_s(nullptr, 8, "x"), 0);
}

TEST_F(ServicesTest, Parameters)
{
    char value[92] = {};
    // "NULL" is ordinary default text, not a null pointer, and the result is its length without
    // the NUL.
    EXPECT_EQ(GetParameter("ro.hardware", "NULL", value, sizeof(value)), 4) << "no parameters file: the default";
    EXPECT_STREQ(value, "NULL");
    device_.SetParameters({"ro.hardware=qcom", "const.runmode=factory", "empty=", "ro.hardware.extra=x"});
    EXPECT_EQ(GetParameter("ro.hardware", "NULL", value, sizeof(value)), 4);
    EXPECT_STREQ(value, "qcom");
    EXPECT_EQ(GetParameter("const.runmode", "NULL", value, sizeof(value)), 7);
    EXPECT_STREQ(value, "factory");
    // A parameter set to nothing still counts as set, so the default is not used.
    EXPECT_EQ(GetParameter("empty", "NULL", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "");
    // Two stored names begin with "ro.hard", but names must match whole; the 4 is the default's
    // length.
    EXPECT_EQ(GetParameter("ro.hard", "NULL", value, sizeof(value)), 4) << "no prefix match";
    EXPECT_STREQ(value, "NULL");
    // "factory" has 7 characters and needs 8 bytes.
    EXPECT_LT(GetParameter("const.runmode", "NULL", value, 7), 0) << "does not fit with its NUL";
    EXPECT_LT(GetParameter("missing", nullptr, value, sizeof(value)), 0);
    EXPECT_LT(GetParameter(nullptr, "NULL", value, sizeof(value)), 0);
    ::unsetenv("ZUV_DEVICE_DIR");
    // A device without a parameters file gives the default; without a device the call fails.
    EXPECT_LT(GetParameter("ro.hardware", "NULL", value, sizeof(value)), 0);
}

}  // namespace
}  // namespace zuvtest
