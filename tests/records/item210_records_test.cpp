/*
 * Checks how item 210 is tested for emptiness, read and changed, against the simulated store. Its
 * sub-items 11, 14 and 32 hold records of 64 bytes divided into 8-byte slots. A set first asks
 * whether the sub-item is there, takes the stored record or a zeroed one, replaces one slot and
 * writes the whole record back; a get makes the same check and copies one slot out. The tests
 * therefore compare whole records, not just the slot, and match the log lines of both the check
 * and the caller in order.
 */
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "records/item210_store.h"
#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using Item210Test = DeviceTest;
using Lines = std::vector<std::string>;

const std::string kE = "E ZuvAvuzaraZezudo: ";
const std::string kI = "I ZuvAvuzaraZezudo: ";

// -2 is what the size query gives for a sub-item with nothing stored. The line has level E
// although a first write meets this case in the ordinary course, and it comes before the caller's
// own line.
std::string NullLine(int32_t subIdx)
{
    return kE + "oeminfo is null, mainIdx = 210, subIdx = " + std::to_string(subIdx) + ", ret = -2, totalByte = 0.";
}

// The defaults describe a stored 64-byte record. A failed size query produces this text too, with
// its error code and a size of 0.
std::string PresentLine(int32_t subIdx, int32_t ret = 0, uint32_t totalByte = 64)
{
    return kE + "oeminfo is not null, mainIdx = 210, subIdx = " + std::to_string(subIdx) +
           ", ret = " + std::to_string(ret) + ", totalByte = " + std::to_string(totalByte) + ".";
}

Lines Concat(Lines a, const Lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 64 distinct non-zero bytes.
Bytes Pattern()
{
    // The values run from 0x80 to 0xBF, above the ASCII codes of the flags written by the tests,
    // so a leftover byte cannot pass for a written one.
    Bytes record(64);
    for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(0x80 + i);
    return record;
}

// offset + field.size() must not exceed the record, which copy does not grow. The record comes by
// value, so the caller's bytes stay as they were and calls can be nested.
Bytes With(Bytes record, size_t offset, const Bytes &field)
{
    std::copy(field.begin(), field.end(), record.begin() + static_cast<std::ptrdiff_t>(offset));
    return record;
}

// 0 means the item counts as empty, -1 that it does not or that the index is invalid. The two
// queries fail in opposite directions: an error on the whole item counts as empty and logs
// nothing, an error on a sub-item counts as present.
TEST_F(Item210Test, NullTest)
{
    struct Case {
        const char *what;
        int32_t subIdx;
        std::optional<Bytes> stored;  // item 210 itself for -1, else the sub-item
        // Holds ZUV_SIM_CALL_KINDS where failResult is 0, and is not used then.
        ZuvSimCall failing;
        int32_t failResult;  // 0: no fault
        int32_t result;
        Lines lines;
    };
    // The expected line has a run of 13 blanks before totalByte, spelled as a count to keep it
    // exact.
    const std::string blanks(13, ' ');
    const Case cases[] = {
        {"index -2",
         -2,
         std::nullopt,
         ZUV_SIM_CALL_KINDS,
         0,
         -1,
         {kE + "parameter invalid, mainIdx = 210, subIdx = -2."}},
        {"whole item absent", -1, std::nullopt, ZUV_SIM_CALL_KINDS, 0, 0, {}},
        {"whole item empty", -1, Bytes {}, ZUV_SIM_CALL_KINDS, 0, 0, {}},
        {"whole item present",
         -1,
         Bytes(600, 1),
         ZUV_SIM_CALL_KINDS,
         0,
         -1,
         {kE + "oeminfo is not null, mainIdx = 210, ret = 0, totalBlck = 2," + blanks + "totalByte = 600."}},
        {"whole item unknown", -1, Bytes(600, 1), ZUV_SIM_OEMINFO_GET_INFO, -4, 0, {}},
        {"sub-item absent", 11, std::nullopt, ZUV_SIM_CALL_KINDS, 0, 0, {NullLine(11)}},
        {"sub-item present", 14, Bytes(64, 1), ZUV_SIM_CALL_KINDS, 0, -1, {PresentLine(14)}},
        {"sub-item unknown", 32, std::nullopt, ZUV_SIM_OEMINFO_GET_INFO_FOR_REUSE, -5, -1, {PresentLine(32, -5, 0)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveTree(device_.Path("oeminfo"));
        if (c.stored) {
            if (c.subIdx == -1)
                device_.WriteItem(210, *c.stored);
            else
                device_.WriteSubItem(210, c.subIdx, *c.stored);
        }
        ZuvSimClearFaults();
        // Armed after the item is stored, so that the setup cannot use up the failure. The last
        // argument is the number of calls that fail.
        if (c.failResult != 0) ZuvSimFailCall(c.failing, c.failResult, 0, 1);
        logs_.Take();
        EXPECT_EQ(zuv::CheckOeminfoDataIsNull(c.subIdx), c.result);
        EXPECT_EQ(logs_.Lines(), c.lines);
    }
}

// The two records of item 210: pre-test flags in sub-item 11 at byte offsets, and named
// fields in sub-items 14 and 32 by index; the same store under each, told apart by names.
struct Record {
    const char *name;
    int32_t subIdx;
    // For the flags a slot is the byte offset itself; for the fields it is an index, and the
    // offset is index * 8, so slot 2 lies at byte 16.
    uint32_t slot;  // a slot in that sub-item, and its byte offset there
    uint32_t offset;
    // Offset 56 is the last that leaves 8 bytes in a 64-byte record, so 57 is refused; field
    // indices end at 7, so 8 is.
    uint32_t badSlot;  // the first one past the last
    int32_t (*get)(uint32_t slot, uint8_t *buf, uint32_t bufLen);
    int32_t (*set)(uint32_t slot, const uint8_t *value, uint32_t len);
    std::string getName, setName;
    std::string setDone;  // the success line of writing "PASSPASS" into an empty record
    // Kept per record because the two texts differ by a blank before idx.
    std::string setReadError;
};

const Record kRecords[] = {
    {"pre-test flags", 11, 8, 8, 57,
     [](uint32_t slot, uint8_t *buf, uint32_t bufLen) {
         return GetPreTestResultInfo(slot, reinterpret_cast<char *>(buf), bufLen);
     },
     [](uint32_t slot, const uint8_t *value, uint32_t len) {
         return SetPreTestResultInfo(slot, reinterpret_cast<const char *>(value), len);
     },
     "GetPreTestResultInfo", "SetPreTestResultInfo", "set pretest result succeed!flag is:PASSPASS",
     "reused oeminfo get error, rc = -3,idx = 11"},
    {"item-210 fields", 14, 2, 16, 8, GetMultipleOeminfoID210, SetMultipleOeminfoID210, "GetMultipleOeminfoID210",
     "SetMultipleOeminfoID210", "set oeminfo210 result succeed! index is 2; flag is:PASSPASS",
     "reused oeminfo get error, rc = -3, idx = 14"},
};

TEST_F(Item210Test, EitherRecordOnAnAbsentSubItem)
{
    const Bytes value = ToBytes("PASSPASS");
    for (const Record &r : kRecords) {
        SCOPED_TRACE(r.name);
        RemoveTree(device_.Path("oeminfo"));
        uint8_t buf[16] = {};
        // The set that follows logs the null line again, so this read has not created the record.
        EXPECT_EQ(r.get(r.slot, buf, sizeof(buf)), -1);
        EXPECT_EQ(logs_.Lines(), (Lines {NullLine(r.subIdx), kE + r.getName + ": oeminfo data is null."}));

        // Written into a zeroed record, which the write creates.
        EXPECT_EQ(r.set(r.slot, value.data(), 8), 0);
        EXPECT_EQ(device_.ReadSubItem(210, r.subIdx), With(Bytes(64, 0), r.offset, value));
        EXPECT_EQ(logs_.Lines(), (Lines {NullLine(r.subIdx), kI + r.setName + ": " + r.setDone}));
    }
    EXPECT_FALSE(device_.ReadSubItem(210, 32)) << "only the slot's own sub-item is written";
    // Every field of sub-item 14 reads as absent.
    RemoveTree(device_.Path("oeminfo"));
    uint8_t buf[8] = {};
    // Indices 0 to 6 belong to sub-item 14; index 7 is kept in sub-item 32.
    for (uint32_t index = 0; index < 7; ++index) {
        EXPECT_EQ(GetMultipleOeminfoID210(index, buf, sizeof(buf)), -1);
        EXPECT_EQ(logs_.Lines(), (Lines {NullLine(14), kE + "GetMultipleOeminfoID210: oeminfo data is null."}));
    }
}

TEST_F(Item210Test, EitherRecordsFailures)
{
    for (const Record &r : kRecords) {
        SCOPED_TRACE(r.name);
        RemoveTree(device_.Path("oeminfo"));
        // Without the reset, the queries made for the first record would be counted against the
        // second.
        ZuvSimResetCounts();
        uint8_t buf[16] = {};
        const Bytes value = ToBytes("PASSPASS");
        EXPECT_EQ(r.get(r.badSlot, buf, 16), -1);
        EXPECT_EQ(r.get(0, nullptr, 16), -1);
        EXPECT_EQ(r.get(0, buf, 0), -1);
        EXPECT_EQ(r.set(r.badSlot, value.data(), 8), -1);
        EXPECT_EQ(r.set(0, nullptr, 8), -1);
        EXPECT_EQ(r.set(0, value.data(), 0), -1);
        EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_GET_INFO_FOR_REUSE), 0u) << "refused before the record is read";
        EXPECT_EQ(logs_.Lines(), Concat(Lines(3, kE + r.getName + ": parameter is invalid"),
                                        Lines(3, kE + r.setName + ": invaild parameter")));

        // The record must exist, or the calls would not get as far as reading it. A set goes
        // through size query, read, memcpy_s and write in that order, and the faults below hit the
        // last three in turn. The count of 2 covers the get and the first set.
        device_.WriteSubItem(210, r.subIdx, Pattern());
        ZuvSimFailCall(ZUV_SIM_OEMINFO_READ_FOR_REUSE, -3, 0, 2);
        EXPECT_EQ(r.get(r.slot, buf, 16), -1);
        EXPECT_EQ(r.set(r.slot, value.data(), 8), -1);
        ZuvSimFailCall(ZUV_SIM_MEMCPY_S, 34, 0, 1);
        EXPECT_EQ(r.set(r.slot, value.data(), 8), -1);
        ZuvSimFailCall(ZUV_SIM_OEMINFO_WRITE_FOR_REUSE, -6, 0, 1);
        EXPECT_EQ(r.set(r.slot, value.data(), 8), -1);
        // A failure at any of the three steps leaves the stored record whole, since the slot is
        // changed in a copy and only the final write stores it.
        EXPECT_EQ(device_.ReadSubItem(210, r.subIdx), Pattern());
        const std::string idx = std::to_string(r.subIdx);
        EXPECT_EQ(logs_.Lines(), (Lines {
                                     PresentLine(r.subIdx),
                                     kE + r.getName + ": reused oeminfo get error, errno = -3,idx = " + idx,
                                     PresentLine(r.subIdx),
                                     kE + r.setName + ": " + r.setReadError,
                                     PresentLine(r.subIdx),
                                     kE + r.setName + ": memcpy_s data fail, rc = 34",
                                     PresentLine(r.subIdx),
                                     kE + r.setName + ": reused oeminfo set error, rc = -6,idx = " + idx,
                                 }));
    }
}

TEST_F(Item210Test, PreTestFlagsWriteAndReadBack)
{
    device_.WriteSubItem(210, 11, Pattern());
    struct Case {
        uint32_t offset;
        Bytes flag;    // as passed, flagLen its size
        Bytes stored;  // the 8 bytes at offset afterwards
        uint32_t bufLen;
        const char *text;  // read back; null: the read fails
    };
    // Eight characters need nine bytes of room, because strncpy_s has to add a terminator; with 8
    // it returns 34. The flag with a zero inside is stored in full but reads back as "OK", since
    // text ends at the first zero.
    const Case cases[] = {
        {0, ToBytes("ABCDEFGH"), ToBytes("ABCDEFGH"), 9, "ABCDEFGH"},
        {0, ToBytes("ABCDEFGH"), ToBytes("ABCDEFGH"), 8, nullptr},  // no room for the terminator
        {16, {'O', 'K', 0, 'x', 'y', 'z', 'w', 'v'}, {'O', 'K', 0, 'x', 'y', 'z', 'w', 'v'}, 9, "OK"},
        {56, ToBytes("LASTLAST"), ToBytes("LASTLAST"), 16, "LASTLAST"},
        // A short flag is that many bytes and zeros; more than 8 bytes contribute 8.
        {24, ToBytes("NG"), {'N', 'G', 0, 0, 0, 0, 0, 0}, 9, "NG"},
        {32, ToBytes("0123456789"), ToBytes("01234567"), 9, "01234567"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offset);
        // Taken before the write to show that the other 56 bytes are kept, although the whole
        // record is written back.
        Bytes before = *device_.ReadSubItem(210, 11);
        // A block of exactly flagLen bytes: reading past it would not go unnoticed.
        std::vector<char> flag(c.flag.begin(), c.flag.end());
        EXPECT_EQ(SetPreTestResultInfo(c.offset, flag.data(), static_cast<uint32_t>(flag.size())), 0);
        EXPECT_EQ(device_.ReadSubItem(210, 11), With(before, c.offset, c.stored));
        char buf[16];
        std::memset(buf, 0x55, sizeof(buf));
        logs_.Take();
        EXPECT_EQ(GetPreTestResultInfo(c.offset, buf, c.bufLen), c.text ? 0 : -1);
        if (c.text) {
            // In the first case the next slot holds non-zero bytes, so the copy has to stop after
            // 8 characters by itself. The 0x55 filler would expose a missing terminator.
            EXPECT_STREQ(buf, c.text);
        } else {
            EXPECT_EQ(logs_.Lines(),
                      (Lines {PresentLine(11), kE + "GetPreTestResultInfo: strncpy_s fail, errno = 34 "}));
        }
    }
}

TEST_F(Item210Test, PreTestSuccessLinesShowTheRecordTextFromTheOffset)
{
    // The slot after the flag is filled and the bytes from 16 on are zero. The log prints from
    // offset 0 to the first zero, 16 characters over two slots, while the caller's buffer gets
    // only the 8 of its own slot.
    device_.WriteSubItem(210, 11, With(Bytes(64, 0), 8, ToBytes("NEXTFLAG")));
    EXPECT_EQ(SetPreTestResultInfo(0, "FIRSTONE", 8), 0);
    char buf[9] = {};
    EXPECT_EQ(GetPreTestResultInfo(0, buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "FIRSTONE");
    EXPECT_EQ(logs_.Lines(), (Lines {
                                 PresentLine(11),
                                 kI + "SetPreTestResultInfo: set pretest result succeed!flag is:FIRSTONENEXTFLAG",
                                 PresentLine(11),
                                 kI + "GetPreTestResultInfo: get pretest result succeed!flag is:FIRSTONENEXTFLAG",
                             }));
}

TEST_F(Item210Test, FieldsOfOneSubItemAllSurvive)
{
    Bytes first = ToBytes("BTLV_VAL");
    Bytes second = {'M', 0, 'C', 0, 'F', 0, 'G', 0};
    EXPECT_EQ(SetMultipleOeminfoID210(0, first.data(), 8), 0);
    // This set has to start from the stored record; starting from zeros would wipe field 0. The
    // zeros between the letters show that a field is copied by length, as a string copy would stop
    // after the M.
    EXPECT_EQ(SetMultipleOeminfoID210(1, second.data(), 8), 0);
    EXPECT_EQ(device_.ReadSubItem(210, 14), With(With(Bytes(64, 0), 0, first), 8, second));
    uint8_t buf[8];
    EXPECT_EQ(GetMultipleOeminfoID210(0, buf, sizeof(buf)), 0);
    EXPECT_EQ(Bytes(buf, buf + 8), first);
    EXPECT_EQ(GetMultipleOeminfoID210(1, buf, sizeof(buf)), 0);
    EXPECT_EQ(Bytes(buf, buf + 8), second);  // raw bytes, zeros included
}

TEST_F(Item210Test, FieldWritesTouchOnlyTheirSlot)
{
    device_.WriteSubItem(210, 14, Pattern());
    device_.WriteSubItem(210, 32, Pattern());
    struct Case {
        uint32_t index;
        int32_t subIdx;
        Bytes value;  // valueLen is its size
        Bytes stored;
    };
    const Case cases[] = {
        {5, 14, ToBytes("RTSA_5__"), ToBytes("RTSA_5__")},
        {7, 32, ToBytes("QC_PASS!"), ToBytes("QC_PASS!")},
        {6, 14, ToBytes("OK"), {'O', 'K', 0, 0, 0, 0, 0, 0}},
        {0, 14, ToBytes("0123456789"), ToBytes("01234567")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        // Both sub-items are compared after a write because index * 8 is a valid offset in either:
        // index 7 is byte 56 of sub-item 32, and the same bytes of sub-item 14 must stay.
        Bytes before14 = *device_.ReadSubItem(210, 14);
        Bytes before32 = *device_.ReadSubItem(210, 32);
        std::vector<uint8_t> value(c.value);  // exactly valueLen bytes on the heap
        EXPECT_EQ(SetMultipleOeminfoID210(c.index, value.data(), static_cast<uint32_t>(value.size())), 0);
        EXPECT_EQ(device_.ReadSubItem(210, 14), c.subIdx == 14 ? With(before14, c.index * 8, c.stored) : before14);
        EXPECT_EQ(device_.ReadSubItem(210, 32), c.subIdx == 32 ? With(before32, c.index * 8, c.stored) : before32);
    }
}

// Unlike a flag, a field gets no terminator, so 8 bytes of room are enough and 7 are too few. The
// last four bytes of buf stay 0x55: nothing is written beyond the field.
TEST_F(Item210Test, FieldReadsRawBytesIntoEightOrMore)
{
    Bytes record = With(Bytes(64, 0), 56, ToBytes("QCRESULT"));
    device_.WriteSubItem(210, 32, record);
    uint8_t buf[12];
    std::memset(buf, 0x55, sizeof(buf));
    EXPECT_EQ(GetMultipleOeminfoID210(7, buf, 8), 0);
    EXPECT_EQ(Bytes(buf, buf + 12), (Bytes {'Q', 'C', 'R', 'E', 'S', 'U', 'L', 'T', 0x55, 0x55, 0x55, 0x55}));
    EXPECT_EQ(GetMultipleOeminfoID210(7, buf, 7), -1);
    // This field ends where the record ends, so no zero byte follows it, and the logged text must
    // still stop there.
    EXPECT_EQ(logs_.Lines(), (Lines {
                                 PresentLine(32),
                                 kI + "GetMultipleOeminfoID210: get oeminfo210 result succeed! index is 7; "
                                      "flag is:QCRESULT",
                                 PresentLine(32),
                                 kE + "GetMultipleOeminfoID210: memcpy_s fail, errno = 34 ",
                             }));
}

// A field's bytes reach the success line; a line feed among them must not start a line of
// its own in the log.
TEST_F(Item210Test, FieldWithALineFeedIsLoggedAsOneLine)
{
    std::string file = device_.Path("log.txt");
    ::setenv("ZUV_LOG_FILE", file.c_str(), 1);
    // 0x0a is the line feed; written out as it is, the bytes after it would stand in the file as a
    // separate line of level E.
    const uint8_t forged[] = {0x0a, 'E', ' ', 'F', 'O', 'R', 'G', 'E'};
    int32_t ret = SetMultipleOeminfoID210(0, forged, sizeof(forged));
    ::unsetenv("ZUV_LOG_FILE");
    // Checked only after the variable is unset, since a failing ASSERT leaves the test and would
    // keep the log file set for later ones.
    ASSERT_EQ(ret, 0);
    Bytes written = device_.ReadFile("log.txt").value_or(Bytes {});
    // Two log calls give two line feeds. The one in the field appears as the four characters \x0a,
    // while the printable bytes after it stay as they are.
    EXPECT_EQ(std::string(written.begin(), written.end()),
              "E D004803/ZuvAvuzaraZezudo: oeminfo is null, mainIdx = 210, subIdx = 14, ret = -2, totalByte = 0.\n"
              "I D004803/ZuvAvuzaraZezudo: SetMultipleOeminfoID210: set oeminfo210 result succeed! index is 0; "
              "flag is:\\x0aE FORGE\n");
}

}  // namespace
}  // namespace zuvtest
