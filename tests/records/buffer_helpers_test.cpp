/*
 * Checks the table, binary search, blank-trimming copy, item read and millisecond sleep declared
 * in the shared header by comparing their results for fixed inputs. Tests on the DeviceTest
 * fixture also compare the exact log text, because a refusal and a plain miss can return the same
 * value. They rely on logs_.Lines() handing out only what was logged since the last call, so the
 * order of calls and log checks matters. Items come from a simulated store whose calls can be
 * counted or made to fail.
 */
#include <sys/mman.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using BufferHelpersTest = DeviceTest;

const std::string kE = "E ZuvAvuzaraZezudo: ";

// A row pairs a character's code as two lowercase hex digits with the same code as a number: row 0
// is "30" and 48, row 12, the 'A', is "41" and 65. The 10 digits, 2 signs and 52 letters make 64
// rows.
TEST(SrcTableTest, RowsSpellTheirValuesInFixedOrder)
{
    const std::string chars = "0123456789,-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    ASSERT_EQ(sizeof(g_srcTable) / sizeof(g_srcTable[0]), chars.size());
    for (size_t i = 0; i < chars.size(); ++i) {
        char hex[3];
        std::snprintf(hex, sizeof(hex), "%02x", static_cast<unsigned char>(chars[i]));
        EXPECT_STREQ(g_srcTable[i].str, hex) << i;
        EXPECT_EQ(g_srcTable[i].value, static_cast<uint64_t>(chars[i])) << i;
    }
}

// Records of `elementSize` bytes with the given keys, starting `shift` bytes into the
// block so that keys can sit at odd addresses (room for a whole last key when the
// records are too short to hold one).
std::vector<uint8_t> Records(const std::vector<uint32_t> &keys, uint32_t elementSize, size_t shift)
{
    // keys must not be empty, since size() - 1 would wrap. Seven keys at elementSize 5 and shift 1
    // take 1 + 6 * 5 + 5 = 36 bytes; three keys at elementSize 3 take 6 + 4 = 10, which still
    // holds the last key whole.
    std::vector<uint8_t> block(shift + (keys.size() - 1) * elementSize + std::max(elementSize, 4u), 0xEE);
    for (size_t i = 0; i < keys.size(); ++i) std::memcpy(&block[shift + i * elementSize], &keys[i], 4);
    return block;
}

// An aim below the first key or above the last is refused with a log line, while one inside that
// range that no record holds, such as 4 in 1, 3, 5, is a silent miss. Both return -1. An
// elementSize of 3 is refused because a key takes 4 bytes.
TEST_F(BufferHelpersTest, BinarySearchValue)
{
    struct Case {
        std::vector<uint32_t> keys;
        uint32_t elementSize;
        size_t shift;
        uint32_t aim;
        int32_t result;
        const char *line;  // null: no line
    };
    const Case cases[] = {
        {{1, 3, 5}, 4, 0, 3, 1, nullptr},
        {{1, 3, 5}, 4, 0, 1, 0, nullptr},
        {{1, 3, 5}, 4, 0, 5, 2, nullptr},
        {{1, 3, 5}, 4, 0, 4, -1, nullptr},
        {{1, 3, 5}, 4, 0, 0, -1, "BinarySearchValue: bad paramter aim:0"},
        {{1, 3, 5}, 4, 0, 6, -1, "BinarySearchValue: bad paramter aim:6"},
        {{1, 3, 5}, 3, 0, 3, -1, "BinarySearchValue: bad paramter dataPtr size:3 elementSize:3"},
        {{7}, 4, 0, 7, 0, nullptr},
        {{0, 0xFFFFFFFF}, 4, 0, 0xFFFFFFFF, 1, nullptr},
        {{2, 4, 6, 8, 10, 12, 14}, 4, 0, 2, 0, nullptr},
        {{2, 4, 6, 8, 10, 12, 14}, 4, 0, 13, -1, nullptr},
        // Records of odd sizes at odd addresses: only the key is read, wherever it sits.
        {{2, 4, 6, 8, 10, 12, 14}, 5, 1, 14, 6, nullptr},
        {{2, 4, 6, 8, 10, 12, 14}, 7, 3, 8, 3, nullptr},
        {{2, 4, 6, 8}, 6, 1, 5, -1, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("aim " + std::to_string(c.aim) + " elementSize " + std::to_string(c.elementSize));
        std::vector<uint8_t> block = Records(c.keys, c.elementSize, c.shift);
        logs_.Take();
        EXPECT_EQ(BinarySearchValue(c.aim, block.data() + c.shift, static_cast<uint32_t>(c.keys.size()), c.elementSize),
                  c.result);
        EXPECT_EQ(logs_.Lines(), c.line ? std::vector<std::string> {kE + c.line} : std::vector<std::string> {});
    }
    // With a null block or a count of zero there is no first or last key to compare with, so these
    // refusals must come before a key is read.
    uint32_t key = 1;
    EXPECT_EQ(BinarySearchValue(1, nullptr, 1, 4), -1);
    EXPECT_EQ(BinarySearchValue(1, &key, 0, 4), -1);
    EXPECT_EQ(logs_.Lines(), (std::vector<std::string> {
                                 kE + "BinarySearchValue: bad paramter dataPtr size:1 elementSize:4",
                                 kE + "BinarySearchValue: bad paramter dataPtr size:0 elementSize:4",
                             }));
}

// Six equal keys match at the first midpoint, (0 + 5) / 2 = 2; a half-open range would start at 3
// instead. For 1, 2, 3, 9, 9 the key at 2 is too small, the range becomes 3 .. 4, and the next
// midpoint, 3, is the result.
TEST_F(BufferHelpersTest, BinarySearchValueFindsTheDuplicateTheInclusiveProbesMeet)
{
    // Midpoints (low + high) / 2 of the range 0 .. size - 1: callers may rely on which of
    // equal keys they get.
    struct Case {
        std::vector<uint32_t> keys;
        uint32_t aim;
        int32_t result;
    };
    const Case cases[] = {
        {{5, 5}, 5, 0}, {{1, 5, 5, 5}, 5, 1}, {{5, 5, 5, 5}, 5, 1}, {{3, 3, 3, 3, 3, 3}, 3, 2}, {{1, 2, 3, 9, 9}, 9, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.keys));
        std::vector<uint8_t> block = Records(c.keys, 4, 0);
        EXPECT_EQ(BinarySearchValue(c.aim, block.data(), static_cast<uint32_t>(c.keys.size()), 4), c.result);
    }
    EXPECT_EQ(logs_.Lines(), std::vector<std::string> {});
}

// 2^31 records of 4 bytes: the byte offsets of the upper half do not fit 32 bits. The
// zero pages of a reserved mapping cost nothing until written.
TEST(BinarySearchLargeTest, FindsTheLastOfTwoToTheThirtyOneRecords)
{
    constexpr uint32_t kSize = 0x80000000u;
    // Widened before multiplying, since 2^31 * 4 is 0 in 32 bits.
    constexpr size_t kBytes = static_cast<size_t>(kSize) * 4;
    void *map = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (map == MAP_FAILED) GTEST_SKIP() << "no room for an 8 GiB mapping";
    auto *keys = static_cast<uint32_t *>(map);
    // This index, 2^31 - 1, is the largest an int32_t result can hold. Its byte offset is
    // 0x1FFFFFFFC; cut to 32 bits it would land on a key of 0 and the search would miss.
    keys[kSize - 1] = 1;  // every other key is 0
    EXPECT_EQ(BinarySearchValue(1, keys, kSize, 4), INT32_MAX);
    munmap(map, kBytes);
}

TEST_F(BufferHelpersTest, HalTrimBuff)
{
    struct Case {
        const char *src;
        uint32_t maxTrimLen;
        const char *written;
    };
    // maxTrimLen is the last index looked at: with 3, the characters blank, a, blank, b leave
    // "ab". A zero byte ends the source earlier. The literals with \x1f and \xa0 are split because
    // a hex escape would take the b or c after it as a further digit.
    const Case cases[] = {
        {" a b\tc\n", 16, "abc"},
        {" a b\tc\n", 1, "a"},  // examines indices 0 and 1
        {" a b\tc\n", 2, "a"},
        {" a b\tc\n", 3, "ab"},
        {"abcdef", 3, "abcd"},  // maxTrimLen + 1 characters
        {"\t\n\v\f\r x", 16, "x"},
        {"a\x1f"
         "b\xa0"
         "c",
         16,
         "a\x1f"
         "b\xa0"
         "c"},  // only the six blanks are dropped
        {"", 16, ""},
        {"   ", 16, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("'") + c.src + "' " + std::to_string(c.maxTrimLen));
        char dst[32] = {};
        EXPECT_EQ(HalTrimBuff(c.src, dst, c.maxTrimLen), dst);
        EXPECT_STREQ(dst, c.written);
    }
    EXPECT_EQ(logs_.Lines(), std::vector<std::string> {});

    // A refusal returns null and leaves dst as it was; otherwise the result is dst itself.
    char dst[8] = {};
    EXPECT_EQ(HalTrimBuff("abc", dst, 0), nullptr);
    EXPECT_EQ(HalTrimBuff(nullptr, dst, 4), nullptr);
    EXPECT_EQ(HalTrimBuff("abc", nullptr, 4), nullptr);
    EXPECT_STREQ(dst, "");
    EXPECT_EQ(logs_.Lines(), (std::vector<std::string> {
                                 kE + "HalTrimBuff: invalid params, maxTrimLen = 0",
                                 kE + "HalTrimBuff: invalid params, maxTrimLen = 4",
                                 kE + "HalTrimBuff: invalid params, maxTrimLen = 4",
                             }));
}

TEST_F(BufferHelpersTest, HalOeminfoReadReadsWrittenItems)
{
    device_.WriteItem(77, ToBytes("factory"));
    uint8_t buf[8] = {};
    EXPECT_EQ(HalOeminfoRead(77, 7, buf), 0);
    EXPECT_STREQ(reinterpret_cast<char *>(buf), "factory");
    EXPECT_EQ(logs_.Lines(), std::vector<std::string> {});
}

// An item that was never written gives 0 without a read from the store, so the result alone does
// not show that data arrived. Whatever buf held before stays there.
TEST_F(BufferHelpersTest, HalOeminfoReadLeavesBufferOfUnwrittenItem)
{
    uint8_t buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(HalOeminfoRead(78, 4, buf), 0);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 4), (std::vector<uint8_t> {9, 9, 9, 9}));
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 0u);
    EXPECT_EQ(logs_.Lines(), std::vector<std::string> {});
}

TEST_F(BufferHelpersTest, HalOeminfoReadFailures)
{
    uint8_t buf[4] = {};
    EXPECT_EQ(HalOeminfoRead(77, 4, nullptr), -1);
    ZuvSimFailCall(ZUV_SIM_OEMINFO_GET_AGE, -5, 0, 1);
    EXPECT_EQ(HalOeminfoRead(77, 4, buf), -1);
    // The item has to exist for the next call to get as far as the read. The injected codes are
    // not passed on: both failures come back as -1.
    device_.WriteItem(77, ToBytes("data"));
    ZuvSimFailCall(ZUV_SIM_OEMINFO_READ, -7, 0, 1);
    EXPECT_EQ(HalOeminfoRead(77, 4, buf), -1);
    EXPECT_EQ(logs_.Lines(), (std::vector<std::string> {
                                 kE + "HalOeminfoRead: parameter is invalid",
                                 kE + "HalOeminfoRead: get oeminfo age id 77 fail",
                                 kE + "HalOeminfoRead: read oeminfo id 77 fail, oeminfo_age: 1",
                             }));
}

// Does nothing, but has to be installed, because the default action of SIGALRM ends the process.
void OnAlarm(int) {}

TEST(SleepMsecTest, ResumesAfterSignalsUntilTheWholeTimeHasPassed)
{
    struct sigaction action {};
    action.sa_handler = OnAlarm;  // no SA_RESTART: the sleep is interrupted
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &old), 0);
    // The first pair is the repeat interval, the second the first expiry. About seven signals
    // arrive in 150 ms, and a sleep that gave up at the first would last only some 20 ms.
    itimerval timer {{0, 20000}, {0, 20000}};  // every 20 ms
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    auto start = std::chrono::steady_clock::now();
    SleepMsec(150);
    auto slept = std::chrono::steady_clock::now() - start;
    itimerval off {};
    // The timer stops before the old handler is put back, or a late SIGALRM could meet the default
    // action.
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(150));
}

TEST(SleepMsecTest, ZeroAndNegativeDurationsReturnAtOnce)
{
    // A negative interval is refused by the kernel; taken as its size it would sleep 1.5 s
    // or more, taken apart wrongly it might never end.
    for (int64_t ms : {int64_t {0}, int64_t {-1}, int64_t {-1500}, std::numeric_limits<int64_t>::min()}) {
        SCOPED_TRACE(ms);
        auto start = std::chrono::steady_clock::now();
        SleepMsec(ms);
        // One second lies below the 1.5 s that -1500 taken as its size would last. The int64_t
        // minimum has no positive counterpart, so its size cannot be had by negating it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

}  // namespace
}  // namespace zuvtest
