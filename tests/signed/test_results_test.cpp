/*
 * Checks GetTestResult(), which picks a store by tag and copies the raw result into the caller's
 * buffer without verifying a signature. TMMI and RUNTEST come from NV memory, the other known tags
 * from OEM info items or sub-items. The buffer must be at least one byte longer than the result,
 * although that byte is not written. Results are 0 for success, 1 for an unknown tag and -1 for a
 * failure. The last test calls the two routines behind it directly, with arguments refused before
 * any store is touched.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "signed/test_results.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using Lines = std::vector<std::string>;

// The buffer is refilled with 0xEE on each call, which makes both a spare byte and a buffer left
// alone by a failed call visible.
class TestResultTest : public DeviceTest {
protected:
    // Reads `tag` into a buffer of `len` bytes filled with 0xEE.
    int32_t Get(const char *tag, uint32_t len)
    {
        out_.assign(len, 0xEE);
        DataBuff buff {out_.data(), len};
        return GetTestResult(tag, &buff);
    }

    Bytes out_;
};

const std::string kRead = "E FacSignedOperationRead: ";

// The ids in the log are not those of the NV items: the TMMI result is stored in NV 192 but its
// line names oeminfoId 191, and RUNTEST uses NV 304 and logs 190.
TEST_F(TestResultTest, ResultsComeRawFromTheirStores)
{
    device_.WriteNv(192, ToBytes("T\x01\x02\x03"));
    device_.WriteNv(304, ToBytes("R\x04\x05\x06"));
    device_.WriteSubItem(204, 7, ToBytes("mspes-result"));
    device_.WriteItem(54, ToBytes("runbtest"));
    device_.WriteSubItem(204, 38, ToBytes("VB01"));
    struct Case {
        const char *tag;
        Bytes stored;
    };
    const Case cases[] = {
        {"TMMI", ToBytes("T\x01\x02\x03")}, {"RUNTEST", ToBytes("R\x04\x05\x06")}, {"MSPES", ToBytes("mspes-result")},
        {"RUNBTEST", ToBytes("runbtest")},  {"VBOARDID", ToBytes("VB01")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        // For the 4-byte TMMI result this gives 5, and the second call with 4 is refused. The NV
        // tags fail there as an invalid parameter, while the OEM info tags first ask for the
        // item's size and then log it, as in len 12, totalByte 12.
        const auto len = static_cast<uint32_t>(c.stored.size() + 1);  // the least that is accepted
        ASSERT_EQ(Get(c.tag, len), 0);
        Bytes expected = c.stored;
        expected.push_back(0xEE);
        EXPECT_EQ(out_, expected) << "the spare byte stays untouched";

        EXPECT_EQ(Get(c.tag, len - 1), -1);
    }
    EXPECT_EQ(logs_.Lines(), (Lines {kRead + "GetSubTestResult: parameter invalid, len 4, oeminfoId 191, subIndex -1",
                                     kRead + "GetSubTestResult: parameter invalid, len 4, oeminfoId 190, subIndex -1",
                                     kRead + "GetOeminfoTestResult: get reused oeminfo fail, len 12, totalByte 12",
                                     kRead + "GetOeminfoTestResult: get oeminfo fail, len 8, totalByte 8",
                                     kRead + "GetOeminfoTestResult: get reused oeminfo fail, len 4, totalByte 4"}));
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PKCS1) + ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PSS), 0u)
        << "nothing is verified on this path";
}

// Tags match exactly, so a different case, a trailing space or an empty string is unknown. The
// separate result 1 without a log line lets a caller tell an unknown tag from a failed read.
TEST_F(TestResultTest, UnknownTagsAreOneAndSilent)
{
    for (const char *tag : {"CAMERA_SPEC", "tmmi", "", "TMMI "}) EXPECT_EQ(Get(tag, 16), 1) << tag;
    EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(TestResultTest, FailuresAndTheirLines)
{
    uint8_t byte = 0;
    // A zero length and a null data pointer are each refused on their own. Both lines print
    // bufLen, whereas a null tag or a null DataBuff gives the line without it.
    DataBuff empty {&byte, 0};
    DataBuff nothing {nullptr, 8};
    DataBuff fine {&byte, 1};
    EXPECT_EQ(GetTestResult(nullptr, &fine), -1);
    EXPECT_EQ(GetTestResult("TMMI", nullptr), -1);
    EXPECT_EQ(GetTestResult("TMMI", &empty), -1);
    EXPECT_EQ(GetTestResult("TMMI", &nothing), -1);
    EXPECT_EQ(logs_.Lines(),
              (Lines {kRead + "GetTestResult: parameter invalid", kRead + "GetTestResult: parameter invalid",
                      kRead + "GetTestResult: parameter invalid, bufLen 0",
                      kRead + "GetTestResult: parameter invalid, bufLen 8"}));

    // Absent NV items and a failing read of the store.
    EXPECT_EQ(Get("TMMI", 5), -1);
    EXPECT_EQ(Get("RUNTEST", 5), -1);
    device_.WriteItem(54, ToBytes("runbtest"));
    // The OEM info path has two steps, and only the first one logs: a failing size query leaves a
    // line with totalByte 0, a failing read returns -1 silently. That is why four failed calls
    // leave three lines below.
    ZuvSimFailCall(ZUV_SIM_OEMINFO_READ, -7, 0, 1);
    EXPECT_EQ(Get("RUNBTEST", 16), -1) << "no line of its own";
    ZuvSimFailCall(ZUV_SIM_OEMINFO_GET_INFO, -7, 0, 1);
    EXPECT_EQ(Get("RUNBTEST", 16), -1);
    EXPECT_EQ(logs_.Lines(), (Lines {kRead + "GetSubTestResultForZemb: read nvme TMMI result fail, retNv -3",
                                     kRead + "GetSubTestResultForZemb: read nvme RUNTEST result fail, retNv -3",
                                     kRead + "GetOeminfoTestResult: get oeminfo fail, len 16, totalByte 0"}));
}

// The refusal has to come from the size of 0 itself. If the code relied on the read to fail, the
// forced success would let an empty item pass as a result.
TEST_F(TestResultTest, EmptyItemsAreNoResultEvenWhereTheStoreGrantsTheRead)
{
    device_.WriteItem(54, {});
    device_.WriteSubItem(204, 7, {});
    device_.WriteSubItem(204, 38, {});
    struct Case {
        const char *tag;
        ZuvSimCall read;
        std::string line;
    };
    const Case cases[] = {
        {"RUNBTEST", ZUV_SIM_OEMINFO_READ, kRead + "GetOeminfoTestResult: get oeminfo fail, len 16, totalByte 0"},
        {"MSPES", ZUV_SIM_OEMINFO_READ_FOR_REUSE,
         kRead + "GetOeminfoTestResult: get reused oeminfo fail, len 16, totalByte 0"},
        {"VBOARDID", ZUV_SIM_OEMINFO_READ_FOR_REUSE,
         kRead + "GetOeminfoTestResult: get reused oeminfo fail, len 16, totalByte 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        // The counters start again for each tag, since MSPES and VBOARDID use the same read call
        // and would otherwise share a count.
        ZuvSimResetCounts();
        ZuvSimFailCall(c.read, 0, 0, -1);  // a store that grants a read of 0 bytes
        EXPECT_EQ(Get(c.tag, 16), -1);
        EXPECT_EQ(ZuvSimCallCount(c.read), 0u) << "the store is not asked to read";
        EXPECT_EQ(out_, Bytes(16, 0xEE));
        EXPECT_EQ(logs_.Lines(), Lines {c.line});
        ZuvSimClearFaults();
    }
}

// The 8-byte buffer is large enough, so the ids, the index or the tag cause the refusals. A
// sub-index of -1 means a whole item and is valid, -2 is not. A null tag is refused with a line
// that prints an id and index that are both fine. MSPES with 204 and 7 passes the first check and
// is turned down by the NV routine, which does not know that tag.
TEST_F(TestResultTest, RoutinesRefuseWhatTheTableNeverPasses)
{
    char buf[8] = {};
    EXPECT_EQ(zuv::GetSubTestResult(buf, 8, "TMMI", 355, -1), -1);
    EXPECT_EQ(zuv::GetSubTestResult(buf, 8, "TMMI", 191, -2), -1);
    EXPECT_EQ(zuv::GetSubTestResult(buf, 8, nullptr, 191, -1), -1);
    EXPECT_EQ(zuv::GetSubTestResult(buf, 8, "MSPES", 204, 7), -1);
    EXPECT_EQ(zuv::GetOeminfoTestResult(buf, 8, "RUNBTEST", 54, -2), -1);
    EXPECT_EQ(zuv::GetOeminfoTestResult(buf, 8, nullptr, 54, -1), -1);
    EXPECT_EQ(logs_.Lines(), (Lines {kRead + "GetSubTestResult: parameter invalid, len 8, oeminfoId 355, subIndex -1",
                                     kRead + "GetSubTestResult: parameter invalid, len 8, oeminfoId 191, subIndex -2",
                                     kRead + "GetSubTestResult: parameter invalid, len 8, oeminfoId 191, subIndex -1",
                                     kRead + "GetSubTestResultForZemb: funcTag MSPES is invalid",
                                     kRead + "GetOeminfoTestResult: parameter invalid, oeminfoId 54, subIndex -2.",
                                     kRead + "GetOeminfoTestResult: parameter invalid, oeminfoId 54, subIndex -1."}));
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_NV_READ) + ZuvSimCallCount(ZUV_SIM_OEMINFO_GET_INFO), 0u);
}

}  // namespace
}  // namespace zuvtest
