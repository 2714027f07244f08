/*
 * Tests the readers that keep a signed value in a static cache after the first read, and the
 * selector-based reader that leads to some of them. The tests store items on the simulated device,
 * read them, and tell from call counts and log lines whether the cache or OEM info answered. The
 * caches outlive a call, so they are emptied around every test and again for each table row.
 * Counts are reset just before the read under test. logs_.Lines() hands over the lines gathered
 * since it was last asked, so each check sees only new ones.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signed/cached_readers.h"
#include "signed_fixture.h"

namespace zuvtest {
namespace {

using Lines = std::vector<std::string>;

// Every platform call that a read from OEM info makes.
uint32_t PlatformCalls()
{
    uint32_t calls = 0;
    // ZUV_SIM_MEMCPY_S is left out on purpose: an answer from the cache still copies, and must
    // give a sum of 0 here.
    for (ZuvSimCall call : {ZUV_SIM_OEMINFO_GET_INFO, ZUV_SIM_OEMINFO_READ, ZUV_SIM_OEMINFO_GET_INFO_FOR_REUSE,
                            ZUV_SIM_OEMINFO_READ_FOR_REUSE, ZUV_SIM_NV_READ, ZUV_SIM_NV_WRITE, ZUV_SIM_LSA_IS_VERSION,
                            ZUV_SIM_LSA_GET_HUN_BY_LENGTH, ZUV_SIM_LSA_CHECK_PKCS1, ZUV_SIM_LSA_CHECK_PSS}) {
        calls += ZuvSimCallCount(call);
    }
    return calls;
}

// A cached reader with its buffer rule.
struct Cached {
    const char *what;
    int32_t (*read)(char *buf, uint32_t bufLen);
    const char *tag;
    const char *value;
    // Has the same length as value, so a buffer sized for one also fits the other after the stored
    // item is replaced.
    const char *changed;
    const char *name;  // in the cache's own lines
    const char *item;  // in the cache's own lines
};

// The selector-based reader takes the index first and a signed length, so these wrappers give it
// the shape of Cached::read. Selector 2 is SN, 193 MACWLAN, 194 MACBT and 1 BSN.
int32_t ReadSn(char *buf, uint32_t len)
{
    return ReadSignedValueNvmeOeminfo(2, buf, static_cast<int32_t>(len));
}
int32_t ReadWlan(char *buf, uint32_t len)
{
    return ReadSignedValueNvmeOeminfo(193, buf, static_cast<int32_t>(len));
}
int32_t ReadBt(char *buf, uint32_t len)
{
    return ReadSignedValueNvmeOeminfo(194, buf, static_cast<int32_t>(len));
}
int32_t ReadBsnBySelector(char *buf, uint32_t len)
{
    return ReadSignedValueNvmeOeminfo(1, buf, static_cast<int32_t>(len));
}

// kCached keeps c_str() pointers into these two strings, so they must be defined above it and stay
// unchanged.
const std::string kUdid(64, 'U');
const std::string kUdid2(64, 'V');
// The selector row for BSN expects ReadBsnNumber in its log lines, because selector 1 ends up in
// that function.
const Cached kCached[] = {
    {"udid", ReadUdidNumber, "UDID", kUdid.c_str(), kUdid2.c_str(), "ReadUdidNumber", "UDID"},
    {"bsn", ReadBsnNumber, "BSN", "BSN0123456789ABC", "BSN9999999999999", "ReadBsnNumber", "BSN"},
    {"bsn by selector", ReadBsnBySelector, "BSN", "BSN0123456789ABC", "BSN9999999999999", "ReadBsnNumber", "BSN"},
    {"sn", ReadSn, "SN", "SN0123456789ABCD", "SN9999999999999X", "ReadSnNumberCached", "SN"},
    {"wlan", ReadWlan, "MACWLAN", "E1B2C3D4E5F6", "E1B2C3D4E5F7", "ReadWifiAddressCached", "MACWLAN"},
    {"bt", ReadBt, "MACBT", "A1B2C3D4E5F6", "A1B2C3D4E5F7", "ReadBtAddressCached", "MACBT"},
};

class CachedReaderTest : public SignedItemTest {
protected:
    CachedReaderTest() { EmptySignedCaches(); }
    ~CachedReaderTest() override { EmptySignedCaches(); }
};

TEST_F(CachedReaderTest, FilledCacheAnswersWithoutPlatformCallsAndKeepsItsValue)
{
    for (const Cached &c : kCached) {
        SCOPED_TRACE(c.what);
        EmptySignedCaches();
        Install(Spec(c.tag, c.value));
        const size_t len = std::string(c.value).size();
        // Longer than the longest value (64) and filled with '#', so a terminator or any byte
        // written after the value shows up. A 16-character value must leave 64 '#' behind it.
        std::string buf(80, '#');
        ZuvSimResetCounts();
        ASSERT_EQ(c.read(buf.data(), 80), 0);
        EXPECT_EQ(buf, c.value + std::string(80 - len, '#'));
        EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 1u);

        Install(Spec(c.tag, c.changed));
        ZuvSimResetCounts();
        std::string again(len, '#');
        // A buffer of exactly the value's length is enough for a cached answer too.
        ASSERT_EQ(c.read(again.data(), static_cast<uint32_t>(len)), 0);
        EXPECT_EQ(again, c.value) << "the stored item changed, the cached value did not";
        EXPECT_EQ(PlatformCalls(), 0u);
    }
    // One line for the whole loop: it comes from the first MACWLAN read, which finds no NV item
    // 193 yet. The cached read after it makes no NV call, so the item keeps the first address, not
    // the changed one.
    EXPECT_EQ(logs_.Lines(), Lines {"E FacSignedOperationRead: SpeacialCheckForKernelReadNvme: read nvme MACWLAN fail, "
                                    "retNv -3"});
    EXPECT_EQ(device_.ReadNv(193), ToBytes("E1B2C3D4E5F6")) << "only the fresh read mirrors the address";
}

TEST_F(CachedReaderTest, SelectorOneSharesTheBsnCache)
{
    Install(Spec("BSN", "BSN0123456789ABC"));
    char buf[16];
    ASSERT_EQ(ReadBsnNumber(buf, 16), 0);
    // The cache was filled through ReadBsnNumber, so zero calls from here on mean selector 1 uses
    // that same cache.
    ZuvSimResetCounts();
    ASSERT_EQ(ReadSignedValueNvmeOeminfo(1, buf, 16), 0);
    EXPECT_EQ(PlatformCalls(), 0u);
}

TEST_F(CachedReaderTest, UncachedReadersStillReadOemInfo)
{
    Install(Spec("SN", "SN0123456789ABCD"));
    Install(Spec("LANMAC", "01B2C3D4E5F6"));
    char buf[16];
    ASSERT_EQ(ReadSignedValueNvmeOeminfo(2, buf, 16), 0);
    ZuvSimResetCounts();
    ASSERT_EQ(ReadSnNumber(buf, 16), 0);
    ASSERT_EQ(ReadSignedValueNvmeOeminfo(195, buf, 16), 0);
    ASSERT_EQ(ReadSignedValueNvmeOeminfo(195, buf, 16), 0);
    // ReadSnNumber goes to OEM info although selector 2 has just filled the SN cache, and selector
    // 195 does so both times: 1 + 2 = 3.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 3u);
    // Only 12 characters are compared, since the last 4 bytes of buf still hold the end of the
    // serial number read before.
    EXPECT_EQ(std::string(buf, 12), "01B2C3D4E5F6");
}

TEST_F(CachedReaderTest, FailedReadLeavesTheCacheEmpty)
{
    char buf[64];
    // Nothing is installed yet, so the read fails. Had it marked the cache as filled, the read
    // after the install would not return the stored value.
    EXPECT_EQ(ReadUdidNumber(buf, 64), -1);
    EXPECT_EQ(logs_.Lines(), Lines {"E FacSignedOperationRead: ReadNoneReusedOeminfoDataMalloc: get oeminfo fail, "
                                    "mainId 155, tmpLen 0"});
    Install(Spec("UDID", kUdid));
    ASSERT_EQ(ReadUdidNumber(buf, 64), 0);
    EXPECT_EQ(std::string(buf, 64), kUdid);
}

TEST_F(CachedReaderTest, FailedCopiesEmptyTheCacheOrLeaveItEmpty)
{
    for (const Cached &c : kCached) {
        SCOPED_TRACE(c.what);
        EmptySignedCaches();
        Install(Spec(c.tag, c.value));
        // Keeps NV item 193 in step with the stored address, so that the MACWLAN row logs no NV
        // failure beside the lines expected below.
        device_.WriteNv(193, ToBytes(c.value));
        const std::string read = "E FacSignedOperationRead: " + std::string(c.name) + ": memcpy_s " + c.item;
        std::string buf(64, '#');
        const auto len = static_cast<uint32_t>(std::string(c.value).size());

        // The copy into the cache is the last copy of a fresh read.
        ZuvSimResetCounts();
        ASSERT_EQ(c.read(buf.data(), len), 0);
        // Counting the copies of a good read locates the last one without fixing their number
        // here. With 5 copies, the fault below would skip 4 and fail the fifth with 34.
        const uint32_t copies = ZuvSimCallCount(ZUV_SIM_MEMCPY_S);
        EmptySignedCaches();
        ZuvSimFailCall(ZUV_SIM_MEMCPY_S, 34, copies - 1, 1);
        EXPECT_EQ(c.read(buf.data(), len), -1);
        EXPECT_EQ(logs_.Lines(), Lines {read + " fail, secRet 34"});
        EXPECT_EQ(buf.substr(0, len), c.value) << "the value reached the buffer all the same";

        // Still empty: a fresh read fills it; then a failed copy out of it empties it again.
        ZuvSimResetCounts();
        // Succeeds because the fault was set for a single call. The one OEM info read counted
        // below proves that the failed copy left the cache empty.
        ASSERT_EQ(c.read(buf.data(), len), 0);
        EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 1u);
        Install(Spec(c.tag, c.changed));
        device_.WriteNv(193, ToBytes(c.changed));
        ZuvSimResetCounts();
        // Nothing is skipped, so the fault hits the copy out of the cache. The caller still gets
        // 0, because the reader logs the failure and falls back to a fresh read.
        ZuvSimFailCall(ZUV_SIM_MEMCPY_S, 34, 0, 1);
        ASSERT_EQ(c.read(buf.data(), len), 0);
        EXPECT_EQ(logs_.Lines(), Lines {read + " from static buf fail, secRet 34"});
        EXPECT_EQ(buf.substr(0, len), c.changed) << "read afresh";
        EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 1u);
        // Filled again, with what is stored now: a cache left filled would serve the old value.
        buf.assign(64, '#');
        ZuvSimResetCounts();
        ASSERT_EQ(c.read(buf.data(), len), 0);
        EXPECT_EQ(buf.substr(0, len), c.changed);
        EXPECT_EQ(PlatformCalls(), 0u) << "filled again";
        // Keeps a leftover fault from reaching the next row.
        ZuvSimClearFaults();
    }
}

TEST_F(CachedReaderTest, ArgumentChecks)
{
    char buf[64] = {};
    const std::string read = "E FacSignedOperationRead: ";
    // The length cases sit one below each minimum: 63 for 64, 15 for 16 and 11 for 12. The general
    // check of the selector-based reader comes before its per-item ones, so length 0 with selector
    // 2 is reported as an invalid parameter and not as a bad SN length.
    const std::vector<std::pair<std::function<int32_t()>, std::string>> cases = {
        {[&] { return ReadUdidNumber(buf, 63); }, "ReadUdidNumber: parameter invalid, bufLen 63"},
        {[&] { return ReadUdidNumber(nullptr, 64); }, "ReadUdidNumber: parameter invalid, bufLen 64"},
        {[&] { return ReadBsnNumber(buf, 15); }, "ReadBsnNumber: parameter invalid, bufLen 15"},
        {[&] { return ReadSignedValueNvmeOeminfo(1, buf, 15); }, "ReadBsnNumber: parameter invalid, bufLen 15"},
        {[&] { return ReadSignedValueNvmeOeminfo(2, buf, 15); }, "ReadSignedValueNvmeOeminfo: bad SN bufLen 15"},
        {[&] { return ReadSignedValueNvmeOeminfo(193, buf, 11); }, "ReadSignedValueNvmeOeminfo: bad MACWLAN bufLen 11"},
        {[&] { return ReadSignedValueNvmeOeminfo(194, buf, 11); }, "ReadSignedValueNvmeOeminfo: bad MACBT bufLen 11"},
        {[&] { return ReadSignedValueNvmeOeminfo(0, buf, 64); }, "ReadSignedValueNvmeOeminfo: bad idx 0"},
        {[&] { return ReadSignedValueNvmeOeminfo(3, buf, 64); }, "ReadSignedValueNvmeOeminfo: bad idx 3"},
        {[&] { return ReadSignedValueNvmeOeminfo(196, buf, 64); }, "ReadSignedValueNvmeOeminfo: bad idx 196"},
        {[&] { return ReadSignedValueNvmeOeminfo(-1, buf, 64); },
         "ReadSignedValueNvmeOeminfo: parameter invalid, bufLen 64, idx -1"},
        {[&] { return ReadSignedValueNvmeOeminfo(2, nullptr, 64); },
         "ReadSignedValueNvmeOeminfo: parameter invalid, bufLen 64, idx 2"},
        {[&] { return ReadSignedValueNvmeOeminfo(2, buf, 0); },
         "ReadSignedValueNvmeOeminfo: parameter invalid, bufLen 0, idx 2"},
        {[&] { return ReadSignedValueNvmeOeminfo(2, buf, -16); },
         "ReadSignedValueNvmeOeminfo: parameter invalid, bufLen -16, idx 2"},
    };
    for (const auto &[call, line] : cases) {
        EXPECT_EQ(call(), -1) << line;
        EXPECT_EQ(logs_.Lines(), Lines {read + line});
    }
    // Holds for all the cases together: each was refused before the platform was asked anything.
    EXPECT_EQ(PlatformCalls(), 0u);

    // The LAN address has no check of its own: the signed read's copy refuses.
    Install(Spec("LANMAC", "01B2C3D4E5F6"));
    // 5 is less than the 12 characters of the address, so this call fails only after the item has
    // been read.
    EXPECT_EQ(ReadSignedValueNvmeOeminfo(195, buf, 5), -1);
    EXPECT_EQ(logs_.Lines(), Lines {read + "GetOriginalDataByFunTagAndSignType: memcpy_s tarPtr fail, secRet 34"});
}

}  // namespace
}  // namespace zuvtest
