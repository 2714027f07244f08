#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signed/nal_reader.h"
#include "signed_fixture.h"

namespace zuvtest {
namespace {

using Lines = std::vector<std::string>;

const std::string kE = "E FacSignedOperationRead: ";
const std::string kI = "I FacSignedOperationRead: ";

class NalReaderTest : public SignedItemTest {
protected:
    NalReaderTest() { zuv::g_nalCache.Clear(); }
    ~NalReaderTest() override { zuv::g_nalCache.Clear(); }

    void InstallNal(const std::string &text) const { Install(Spec("NAL", text)); }
};

// One row of the writable table replaced while it lives.
class RowOverride {
public:
    RowOverride(size_t row, SrcTableItem item) : row_(row), saved_(g_srcTable[row]) { g_srcTable[row] = item; }
    ~RowOverride() { g_srcTable[row_] = saved_; }
    RowOverride(const RowOverride &) = delete;
    RowOverride &operator=(const RowOverride &) = delete;

private:
    size_t row_;
    SrcTableItem saved_;
};

std::string Repeat(const std::string &part, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; ++i) out += part;
    return out;
}

// The three lines of a decoding failure.
Lines DecodeFailure(const std::string &first)
{
    return {kE + "ConvertAllStringToBin: " + first, kE + "GetNalFromOeminfo:failed to ConvertAllStringToBin",
            kE + "ReadNalNumber: failed to get nal"};
}

TEST_F(NalReaderTest, DecodesThePairsOfTheSignedText)
{
    struct Case {
        std::string text;  // the stored value
        uint32_t bufLen;
        int32_t result;
        std::string decoded;  // at the start of buf; the rest stays as it was
        Lines lines;          // after the bufLen line
    };
    const Case cases[] = {
        {"4e414c", 256, 0, "NAL", {kI + "ConvertAllStringToBin:index = 3"}},
        {"4E414C", 256, 0, "NAL", {kI + "ConvertAllStringToBin:index = 3"}},
        {"4e414c", 64, 0, "NAL", {kI + "ConvertAllStringToBin:index = 3"}},
        {"2c2D30397a5A", 256, 0, ",-09zZ", {kI + "ConvertAllStringToBin:index = 6"}},
        // The walk ends at the bound: no index line.
        {Repeat("7a", 64), 128, 0, std::string(64, 'z'), {}},
        {"4e414", 256, -1, "NA", DecodeFailure("src(4) not match")},
        {"4e2041", 256, -1, "N", DecodeFailure("src(20) not match")},
        {"4e2e41", 256, -1, "N", DecodeFailure("src(2e) not match")},
        {"4e414c", 63, -1, "", DecodeFailure("parameter invalid, numLen 63, strLen 128")},
        // The caller's buffer bounds the signed read: a text that fills it is decoded, one
        // longer than it is refused, although the text buffer could hold it.
        {Repeat("41", 32), 64, 0, std::string(32, 'A'), {}},
        {Repeat("41", 40),
         64,
         -1,
         "",
         {kE + "GetOriginalDataByFunTagAndSignType: memcpy_s tarPtr fail, secRet 34",
          kE + "ReadNalNumber: failed to get nal"}},
        // Longer than the 128-byte text buffer: the signed read refuses it.
        {Repeat("41", 65),
         256,
         -1,
         "",
         {kE + "GetOriginalDataByFunTagAndSignType: memcpy_s tarPtr fail, secRet 34",
          kE + "ReadNalNumber: failed to get nal"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text + " bufLen " + std::to_string(c.bufLen));
        zuv::g_nalCache.Clear();
        InstallNal(c.text);
        // Guard bytes after the caller's buffer must stay as they were.
        constexpr size_t kGuard = 16;
        std::string buf(c.bufLen + kGuard, '#');
        logs_.Take();
        ZuvSimResetCounts();
        EXPECT_EQ(ReadNalNumber(buf.data(), c.bufLen), c.result);
        EXPECT_EQ(buf, c.decoded + std::string(c.bufLen + kGuard - c.decoded.size(), '#'));
        EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 1u) << "one signed read, whatever follows";
        Lines lines = logs_.Lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), kI + "ReadNalNumber: bufLen:" + std::to_string(c.bufLen));
        EXPECT_EQ(Lines(lines.begin() + 1, lines.end()), c.lines);
    }
}

TEST_F(NalReaderTest, LargeBuffersAreServedFromTheCacheWithZerosAfterTheNumber)
{
    InstallNal("4e414c");
    // The first caller's buffer holds other bytes after the number: they are not cached.
    std::string first(256, '#');
    ASSERT_EQ(ReadNalNumber(first.data(), 256), 0);
    EXPECT_EQ(first, "NAL" + std::string(253, '#'));

    InstallNal("4e4f");  // the cache is not refreshed
    std::string second(256, '#');
    logs_.Take();
    ZuvSimResetCounts();
    ASSERT_EQ(ReadNalNumber(second.data(), 129), 0);
    EXPECT_EQ(second, "NAL" + std::string(126, '\0') + std::string(127, '#'));
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 0u);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PKCS1), 0u);
    EXPECT_EQ(logs_.Lines(), Lines {kI + "ReadNalNumber: bufLen:129"});
}

TEST_F(NalReaderTest, SmallBuffersEmptyTheCacheAndReadAfresh)
{
    InstallNal("4e414c");
    std::string buf(256, '#');
    ASSERT_EQ(ReadNalNumber(buf.data(), 256), 0);

    InstallNal("4e4f");
    std::string small(128, '#');
    logs_.Take();
    ZuvSimResetCounts();
    ASSERT_EQ(ReadNalNumber(small.data(), 128), 0);
    EXPECT_EQ(small, "NO" + std::string(126, '#'));
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 1u);
    EXPECT_EQ(logs_.Lines(), (Lines {
                                 kI + "ReadNalNumber: bufLen:128",
                                 kE + "failed to copy nal from static buf and sec_ret:34",
                                 kI + "ConvertAllStringToBin:index = 2",
                             }));

    // Filled again by that read.
    std::string large(256, '#');
    ZuvSimResetCounts();
    ASSERT_EQ(ReadNalNumber(large.data(), 256), 0);
    EXPECT_EQ(large, "NO" + std::string(127, '\0') + std::string(127, '#'));
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 0u);
}

TEST_F(NalReaderTest, FailedReadsLeaveTheCacheEmpty)
{
    InstallNal("4e20");
    std::string buf(256, '#');
    ASSERT_EQ(ReadNalNumber(buf.data(), 256), -1);
    InstallNal("4e414c");
    ZuvSimResetCounts();
    ASSERT_EQ(ReadNalNumber(buf.data(), 256), 0);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 1u);

    // A failed copy into the cache fails the call and leaves the cache empty.
    zuv::g_nalCache.Clear();
    ZuvSimResetCounts();
    ASSERT_EQ(ReadNalNumber(buf.data(), 256), 0);
    uint32_t copies = ZuvSimCallCount(ZUV_SIM_MEMCPY_S);
    ASSERT_GE(copies, 1u);
    zuv::g_nalCache.Clear();
    ZuvSimFailCall(ZUV_SIM_MEMCPY_S, 34, copies - 1, 1);
    logs_.Take();
    EXPECT_EQ(ReadNalNumber(buf.data(), 256), -1);
    EXPECT_EQ(logs_.Lines().back(), kE + "ReadNalNumber: failed to copy the result from buf:34");
    ZuvSimResetCounts();
    ASSERT_EQ(ReadNalNumber(buf.data(), 256), 0);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 1u);
}

TEST_F(NalReaderTest, BadParameters)
{
    char buf[4] = {};
    EXPECT_EQ(ReadNalNumber(nullptr, 256), -1);
    EXPECT_EQ(ReadNalNumber(buf, 0), -1);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 0u);
    EXPECT_EQ(logs_.Lines(), Lines(2, kE + "ReadNalNumber: bad parameters"));
}

// Decoding with a table that a caller changed.
TEST_F(NalReaderTest, PairsMustNameExactlyOneRow)
{
    const std::string text = Repeat("41", 64);  // 128 characters, no zero
    struct Case {
        const char *what;
        size_t row;
        SrcTableItem item;
        int32_t result;
        uint32_t decoded;
        const char *line;
    };
    const Case cases[] = {
        {"a second row for 41", 63, {"41", 'Q'}, -1, 0, "ConvertAllStringToBin: src(41) matches more than one row"},
        {"a second row, case aside",
         63,
         {"41", 'A'},
         -1,
         0,
         "ConvertAllStringToBin: src(41) matches more than one row"},
        {"a row without text", 62, {nullptr, 'Q'}, 0, 32, nullptr},
        {"41 no longer listed", 12, {"xx", 'A'}, -1, 0, "ConvertAllStringToBin: src(41) not match"},
        {"the value's low byte", 12, {"41", 0x1234}, 0, 32, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RowOverride change(c.row, c.item);
        // Exactly numLen bytes: a write at or past numLen would not go unnoticed. The walk
        // stops at numLen text characters, so 32 pairs are decoded.
        auto num = std::make_unique<char[]>(64);
        uint32_t decoded = 99;
        logs_.Take();
        EXPECT_EQ(zuv::ConvertAllStringToBin(text.data(), 128, num.get(), 64, &decoded), c.result);
        EXPECT_EQ(decoded, c.decoded);
        if (c.result == 0) {
            char expected = static_cast<char>(c.item.value & 0xFF);
            EXPECT_EQ(std::string(num.get(), 64),
                      std::string(32, c.row == 12 ? expected : 'A') + std::string(32, '\0'));
        } else {
            EXPECT_EQ(logs_.Lines(), Lines {kE + c.line});
        }
    }
}

TEST_F(NalReaderTest, TextOfOddLengthIsNotReadPastItsEnd)
{
    // Exactly strLen bytes, without a terminator.
    auto src = std::make_unique<char[]>(5);
    std::memcpy(src.get(), "4e414", 5);
    char num[8] = {};
    uint32_t decoded = 0;
    EXPECT_EQ(zuv::ConvertAllStringToBin(src.get(), 5, num, 8, &decoded), -1);
    EXPECT_EQ(decoded, 2u);
    EXPECT_STREQ(num, "NA");
    EXPECT_EQ(logs_.Lines(), Lines {kE + "ConvertAllStringToBin: src(4) not match"});
}

}  // namespace
}  // namespace zuvtest
