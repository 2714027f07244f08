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
    HiLogPrintDictNew(3, 4, 0xD004803, "ZuvAvuzaraZezudo", 0, 0, "%{public}s: %{public}d%% no line feed", "x", -3);
    HiLogPrintDictNew(3, 5, 0xD00AB, "T", 0, 0, "two\n\n");
    ::unsetenv("ZUV_LOG_FILE");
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
    EXPECT_EQ(records[0].message, "GetFacSignDataTblInfo: parameter invalid");
    EXPECT_LT(HiLogPrintDictNew(3, 6, 1, nullptr, 0, 0, "x"), 0);
}

TEST(SecRoutinesTest, MemcpyS)
{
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
        std::memset(dest, '.', sizeof(dest));
        const char src[16] = "ABCDEFGHIJKLMNO";
        EXPECT_EQ(memcpy_s(c.nullDest ? nullptr : dest, c.destMax, c.nullSrc ? nullptr : src, c.count), c.expected);
        size_t copied = c.expected == EOK ? c.count : 0;
        for (size_t i = 0; i < sizeof(dest); ++i) EXPECT_EQ(dest[i], i < copied ? src[i] : '.') << i;
    }
    char buf[8] = "abcdefg";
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
    EXPECT_EQ(strncpy_s(dest, 6, "hello world", 3), EOK);
    EXPECT_STREQ(dest, "hel");
    EXPECT_EQ(strncpy_s(dest, 6, "toolong", 7), SEC_ERANGE);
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
    EXPECT_EQ(GetParameter("ro.hardware", "NULL", value, sizeof(value)), 4) << "no parameters file: the default";
    EXPECT_STREQ(value, "NULL");
    device_.SetParameters({"ro.hardware=qcom", "const.runmode=factory", "empty=", "ro.hardware.extra=x"});
    EXPECT_EQ(GetParameter("ro.hardware", "NULL", value, sizeof(value)), 4);
    EXPECT_STREQ(value, "qcom");
    EXPECT_EQ(GetParameter("const.runmode", "NULL", value, sizeof(value)), 7);
    EXPECT_STREQ(value, "factory");
    EXPECT_EQ(GetParameter("empty", "NULL", value, sizeof(value)), 0);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(GetParameter("ro.hard", "NULL", value, sizeof(value)), 4) << "no prefix match";
    EXPECT_STREQ(value, "NULL");
    EXPECT_LT(GetParameter("const.runmode", "NULL", value, 7), 0) << "does not fit with its NUL";
    EXPECT_LT(GetParameter("missing", nullptr, value, sizeof(value)), 0);
    EXPECT_LT(GetParameter(nullptr, "NULL", value, sizeof(value)), 0);
    ::unsetenv("ZUV_DEVICE_DIR");
    EXPECT_LT(GetParameter("ro.hardware", "NULL", value, sizeof(value)), 0);
}

}  // namespace
}  // namespace zuvtest
