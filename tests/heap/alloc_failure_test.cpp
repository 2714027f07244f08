// Every exported function that allocates, with each of its allocations failing in turn:
// the call fails with its failure result, logs the line of the allocation that failed,
// and leaves no block behind; once no allocation is left to fail, it succeeds.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "counted_heap.h"
#include "signed_fixture.h"
#include "signed/cached_readers.h"
#include "signed/nal_reader.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using Lines = std::vector<std::string>;

// A call whose allocations are known in exact order. `lines` serves twice: its size is the number
// of allocations a successful call must make, and entry n - 1 holds what must be logged when
// allocation n fails. With three entries the call runs four times, three failing and one
// succeeding.
struct Sweep {
    std::string name;
    std::function<int32_t()> call;
    int32_t failure;
    int32_t success;
    // For each allocation, in the order the call makes them, the lines it logs when it fails.
    std::vector<Lines> lines;
    // Frees what a successful call handed out.
    std::function<void()> release = [] {};
};

// A sweep whose allocations are counted in a successful run instead of listed in order:
// each failing allocation must log one of `lines`, and every one of them must appear.
struct CountedSweep {
    std::string name;
    // Has no counterpart to `Sweep::release`, so only calls that leave no block behind after
    // success can be swept this way.
    std::function<int32_t()> call;
    int32_t failure;
    int32_t success;
    std::vector<Lines> lines;  // each allocation's lines, in no particular order
    // Runs before every call, so that each starts from the same state.
    std::function<void()> reset = [] {};
};

// Puts each line on a new indented row, ready to follow a failure message; an empty list gives an
// empty string.
std::string Joined(const Lines &lines)
{
    std::string text;
    for (const std::string &line : lines) text += "\n  " + line;
    return text;
}

// Fails allocation 1, then 2 and so on, until a run ends without reaching the armed failure. That
// last run doubles as the success case, so no separate counting run is needed. A call that makes
// three allocations fails for n = 1, 2 and 3 and succeeds at n = 4, where n - 1 must equal the
// size of `lines`.
void RunSweep(LogCapture &logs, const Sweep &sweep)
{
    SCOPED_TRACE(sweep.name);
    // The later checks compare against zero, so blocks left by earlier code would be blamed on
    // this call. A failed ASSERT leaves only this function; the calling test goes on.
    ASSERT_EQ(LiveBlocks(), 0);
    for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // Drops what earlier runs logged, so that the lines read below belong to this call.
        logs.Take();
        FailAllocation(n);
        int32_t ret = sweep.call();
        // The flag is read before FailAllocation(0) disarms the injection. Disarming comes
        // straight after the call because in the last run the armed failure is still pending and
        // could hit a later allocation.
        bool failed = AllocationFailed();
        FailAllocation(0);
        const Lines got = logs.Lines();
        // The call made fewer than n allocations, so nothing was refused and the sweep is
        // complete.
        if (!failed) {
            EXPECT_EQ(ret, sweep.success);
            EXPECT_EQ(n - 1, sweep.lines.size()) << "allocations made";
            // What a successful call hands out is still live here, so it has to be released before
            // the block count is compared with zero.
            sweep.release();
            EXPECT_EQ(LiveBlocks(), 0) << "blocks left after success";
            return;
        }
        EXPECT_EQ(ret, sweep.failure);
        EXPECT_EQ(LiveBlocks(), 0) << "blocks left after a failed allocation";
        // Guards the index n - 1 below, and also ends the loop for a call that keeps making more
        // allocations than listed.
        if (n > sweep.lines.size()) {
            ADD_FAILURE() << "more allocations than expected:" << Joined(got);
            return;
        }
        // Only presence is checked: further lines, and the order of the lines within one run, do
        // not matter.
        for (const std::string &line : sweep.lines[n - 1]) {
            EXPECT_NE(std::find(got.begin(), got.end(), line), got.end()) << line << "\nnot in:" << Joined(got);
        }
    }
}

// Runs the call once undisturbed to learn how many allocations it makes, then once for each with
// that one failing. Every failure must log the lines of some entry, and every entry must be
// matched at least once, so the order of the allocations may change without breaking the test.
void RunCountedSweep(LogCapture &logs, const CountedSweep &sweep)
{
    SCOPED_TRACE(sweep.name);
    ASSERT_EQ(LiveBlocks(), 0);
    sweep.reset();
    // Zero arms no failure and restarts the count that Allocations() reports after the call.
    FailAllocation(0);
    ASSERT_EQ(sweep.call(), sweep.success);
    const uint64_t count = Allocations();
    EXPECT_EQ(LiveBlocks(), 0) << "blocks left after success";
    // With no allocations the loop below would not run and no failure path would be tested, for
    // example if a cache had answered the call.
    ASSERT_GT(count, 0u);
    std::vector<bool> seen(sweep.lines.size(), false);
    for (uint64_t n = 1; n <= count; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(count));
        // The counting run succeeded and may have filled a cache; without a reset the call could
        // then succeed without ever reaching allocation n.
        sweep.reset();
        logs.Take();
        FailAllocation(n);
        EXPECT_EQ(sweep.call(), sweep.failure);
        // The counting run made at least n allocations, so the armed failure must be reached
        // again; if it is not, the call does not repeat its own behaviour.
        EXPECT_TRUE(AllocationFailed());
        FailAllocation(0);
        EXPECT_EQ(LiveBlocks(), 0) << "blocks left after a failed allocation";
        const Lines got = logs.Lines();
        // An entry matches only if all its lines were logged. An empty entry would match any
        // failure, so entries need at least one line.
        auto logged = [&](const Lines &want) {
            return std::all_of(want.begin(), want.end(), [&](const std::string &line) {
                return std::find(got.begin(), got.end(), line) != got.end();
            });
        };
        // Two allocations may log the same lines, so an entry not yet seen is taken first.
        size_t k = 0;
        while (k < sweep.lines.size() && (seen[k] || !logged(sweep.lines[k]))) ++k;
        // Every matching entry is already taken, so the first match is accepted again. The call
        // may therefore make more allocations than there are entries, as long as each logs lines
        // that are listed.
        if (k == sweep.lines.size()) {
            k = 0;
            while (k < sweep.lines.size() && !logged(sweep.lines[k])) ++k;
        }
        if (k < sweep.lines.size()) {
            seen[k] = true;
        } else {
            ADD_FAILURE() << "no allocation's line in:" << Joined(got);
        }
    }
    // An entry left unmatched means that an expected allocation is gone or that its message has
    // changed.
    for (size_t k = 0; k < sweep.lines.size(); ++k) {
        EXPECT_TRUE(seen[k]) << "never logged:" << Joined(sweep.lines[k]);
    }
}

// The expected lines below start with one of these three prefixes and are compared as whole
// strings, so a change in spelling or spacing fails the sweeps.
const std::string kRead = "E FacSignedOperationRead: ";
const std::string kCommon = "E FacSignedOperationCommon: ";
const std::string kChipset = "E ZuvAvuzaraZezudo: ";
// InstallItem uses the size of this field, 8 bytes, in the lengths it expects, so the installed
// records must carry a random field of the same size.
const Bytes kRandom = ToBytes("r4nd0m!?");

// A length-prefixed field of `len` data bytes.
Lines FieldLines(size_t len)
{
    // One failed allocation is logged twice, by the function that allocates and by its caller;
    // both lines must appear.
    return {kCommon + "MallocSpaceForData: malloc fail, MallocLen " + std::to_string(len),
            kRead + "MallocBufAccordingToDigitString: malloc space fail, intValue " + std::to_string(len)};
}

class SignedAllocationTest : public SignedItemTest {
protected:
    // Every sweep starts from empty caches: a filled one would serve without reading.
    SignedAllocationTest() { EmptySignedCaches(); }

    // Stores a genuine record of `value` for `tag` and gives the lines the reader may log
    // for a failed allocation; how many it makes, and in what order, is its own business.
    std::vector<Lines> InstallItem(const std::string &tag, const std::string &value)
    {
        // The value of an item installed earlier could otherwise still be served from a cache in
        // place of the new record.
        EmptySignedCaches();
        Install(Spec(tag, value));
        const FacSignDataItem &row = Row(tag);
        std::vector<Lines> lines;
        const std::string mainId = std::to_string(row.mainId);
        // A negative `subId` marks a plain item, whose read buffer is allocated by a different
        // function and logged without a sub-id.
        if (row.subId < 0) {
            lines.push_back({kRead + "ReadNoneReusedOeminfoDataMalloc: malloc fail, mainId " + mainId});
        } else {
            lines.push_back({kRead + "ReadReusedOeminfoDataMalloc: malloc fail, mainId " + mainId + ", subId " +
                             std::to_string(row.subId)});
        }
        // A nonzero `tarValueLen` selects the fixed layout, whose messages carry no length. In the
        // variable layout the value and signature are length-prefixed fields, and their messages
        // name the length. For TMMI with "pass:all" the value and the random field are both 8
        // bytes, so two entries are identical; that is why RunCountedSweep prefers entries not yet
        // seen.
        if (row.tarValueLen != 0) {
            lines.push_back({kRead + "AnalysisOeminfoForConstTarData: malloc fail"});
            lines.push_back({kRead + "AnalysisOeminfoForConstKeySignData: malloc fail"});
        } else {
            lines.push_back(FieldLines(value.size()));
            lines.push_back(FieldLines(row.keySignLen));
        }
        // The random field is length-prefixed in both layouts, so this entry does not depend on
        // the branch above.
        lines.push_back(FieldLines(kRandom.size()));
        // The length of the buffer that the signature is checked over: fixed parts of 11 and 32
        // bytes plus the value, the tag and the random field. For MACBT with a 12-character value
        // this is 11 + 12 + 32 + 5 + 8 = 68.
        const std::string len = std::to_string(11 + value.size() + 32 + tag.size() + kRandom.size());
        lines.push_back({kCommon + "MallocSpaceForData: malloc fail, MallocLen " + len,
                         kRead + "VerifyTheOeminfoDataForSigned: malloc space fail, originalInfoLen " + len});
        return lines;
    }

    char buf_[128] = {};
};

TEST_F(SignedAllocationTest, MallocSpaceForData)
{
    // Captured by reference, so the release step frees the block that the successful run stored
    // here.
    DataBuff block {};
    RunSweep(logs_, {"MallocSpaceForData",
                     [&] { return MallocSpaceForData(&block, 16); },
                     -1,
                     0,
                     {{kCommon + "MallocSpaceForData: malloc fail, MallocLen 16"}},
                     [&] { FreeLibraryBlock(block.buf); }});
}

TEST_F(SignedAllocationTest, RecordReaderOfEachLayoutAndItemKind)
{
    // The four cases cross the two choices InstallItem makes, layout and item kind, so each of its
    // branches is used.
    struct Case {
        const char *tag;
        const char *value;
    };
    const Case cases[] = {
        {"MACBT", "A1B2C3D4E5F6"},   // fixed layout, plain item
        {"MACSLE", "0A0B0C0D0E0F"},  // fixed layout, sub-item
        {"TMMI", "pass:all"},        // variable layout, plain item
        {"MSPES", "x"},              // variable layout, sub-item
    };
    for (const Case &c : cases) {
        std::vector<Lines> lines = InstallItem(c.tag, c.value);
        FacSignDataReqInfo req = Request(c.tag, kPkcs1);
        DataBuff out {reinterpret_cast<uint8_t *>(buf_), sizeof(buf_)};
        // No reset is passed: this reader is expected to read the record again on every call.
        RunCountedSweep(logs_, {c.tag, [&] { return GetOriginalDataByFunTagAndSignType(&req, &out, nullptr, nullptr); },
                                -1, 0, lines});
    }
}

TEST_F(SignedAllocationTest, IdentifierAndCachedReaders)
{
    using Reader = int32_t (*)(char *, uint32_t);
    struct Case {
        const char *name;
        Reader read;
        const char *tag;
        const char *value;
    };
    // Must outlive `cases`, which keeps only a pointer to its characters.
    const std::string udid(64, 'u');
    const Case cases[] = {
        {"ReadBtAddress", ReadBtAddress, "MACBT", "A1B2C3D4E5F6"},
        {"ReadBt2Address", ReadBt2Address, "MACBT2", "A1B2C3D4E5F7"},
        {"ReadGTAddress", ReadGTAddress, "MACGT", "A1B2C3D4E5F8"},
        {"ReadSleAddress", ReadSleAddress, "MACSLE", "A1B2C3D4E5F9"},
        {"ReadWifiAddress", ReadWifiAddress, "MACWLAN", "A1B2C3D4E5FA"},
        {"ReadWifi2Address", ReadWifi2Address, "MACWLAN2", "A1B2C3D4E5FB"},
        {"ReadLanMacAddress", ReadLanMacAddress, "LANMAC", "A1B2C3D4E5FC"},
        {"ReadSnNumber", ReadSnNumber, "SN", "SN0123456789ABCD"},
        {"ReadDdcNumber", ReadDdcNumber, "DDC", "DDC0123456789ABC"},
        {"ReadUdidNumber", ReadUdidNumber, "UDID", udid.c_str()},
        {"ReadBsnNumber", ReadBsnNumber, "BSN", "BSN0123456789ABC"},
    };
    for (const Case &c : cases) {
        std::vector<Lines> lines = InstallItem(c.tag, c.value);
        // These readers can answer from a cache, so the caches are emptied before the counting run
        // and before each failing one.
        RunCountedSweep(logs_, {c.name, [&] { return c.read(buf_, sizeof(buf_)); }, -1, 0, lines, EmptySignedCaches});
    }
    // The selectors of the NV-or-OEM-info reader, each from an empty cache.
    struct Selector {
        int32_t idx;
        const char *tag;
        const char *value;
    };
    const Selector selectors[] = {
        {1, "BSN", "BSN0123456789ABD"}, {2, "SN", "SN0123456789ABCE"},   {193, "MACWLAN", "A1B2C3D4E5FD"},
        {194, "MACBT", "A1B2C3D4E5FE"}, {195, "LANMAC", "A1B2C3D4E5FF"},
    };
    for (const Selector &s : selectors) {
        // A selector ends up reading the record of its tag, so the expected lines are the same as
        // for reading that item by name.
        std::vector<Lines> lines = InstallItem(s.tag, s.value);
        RunCountedSweep(logs_, {"ReadSignedValueNvmeOeminfo " + std::to_string(s.idx),
                                [&] { return ReadSignedValueNvmeOeminfo(s.idx, buf_, sizeof(buf_)); }, -1, 0, lines,
                                EmptySignedCaches});
    }
}

TEST_F(SignedAllocationTest, NalNumber)
{
    std::vector<Lines> lines = InstallItem("NAL", "4e414c");
    // This reader adds a line of its own whichever allocation failed, so every entry must require
    // it too.
    for (Lines &step : lines) step.push_back(kRead + "ReadNalNumber: failed to get nal");
    RunCountedSweep(
        logs_, {"ReadNalNumber", [&] { return ReadNalNumber(buf_, sizeof(buf_)); }, -1, 0, lines, EmptySignedCaches});
}

TEST_F(SignedAllocationTest, ReadFile)
{
    device_.WriteFile("content", ToBytes("file text"));
    const std::string path = device_.Path("content");
    char *content = nullptr;
    uint32_t len = 0;
    RunSweep(logs_, {"ReadFile",
                     [&] {
                         // The function reports failure by a null pointer instead of a code, so
                         // the lambda turns the result into the 0 or -1 that the sweep compares.
                         content = ReadFile(path.c_str(), &len);
                         return content != nullptr ? 0 : -1;
                     },
                     -1,
                     0,
                     {{kChipset + "ReadFile: buffer malloc fail"}},
                     [&] { FreeLibraryBlock(content); }});
}

class CommandAllocationTest : public CommandDeviceTest {
protected:
    // Members are initialised in declaration order, and `containerText_` is made from this one, so
    // it has to stay first.
    const Bytes container_ = SignedContainer(TestKey::Shared(), ToBytes("MMIAUTOV1"), ExpectedValue(kDecode, kHun));
    const std::string containerText_ = HexText(container_);
    const std::string blockText_ = HexText(TestKey::Shared().PrivateEncrypt(ExpectedValue(kDecode, kHun)));

    const Lines kElement = {kChipset + "ParseTlvInfoForInfo: malloc buff error"};
    const Lines kJoined = {kChipset + "GetTlvOriginalData: malloc orignal buf fail"};
    const Lines kHunBlock = {kChipset + "CreateOriginalDataForCheck:  malloc fail, hunLength 4"};
    Lines ConvertLines() const
    {
        // The length logged is that of the binary container, not of the hex text, which has two
        // digits for each byte.
        return {kChipset + "ConvertTlvStrToBin: malloc buf fail, bufLen = " + std::to_string(container_.size())};
    }
};

TEST_F(CommandAllocationTest, ContainerConversionAsksForNoBlockItWouldRefuseAndHandsOutNothingOnFailure)
{
    // Starting from a non-null pointer and a nonzero length shows that the failing call itself
    // clears both; with an empty `tlv` the checks below would pass even if it wrote nothing.
    uint8_t sentinel = 0;
    DataBuff tlv {&sentinel, 99};
    FailAllocation(1);
    EXPECT_EQ(ConvertTlvStrToBin(containerText_.data(), static_cast<uint32_t>(containerText_.size()), &tlv), -1);
    EXPECT_TRUE(AllocationFailed());
    FailAllocation(0);
    EXPECT_EQ(tlv.buf, nullptr);
    EXPECT_EQ(tlv.bufLen, 0u);
    EXPECT_EQ(logs_.Lines(), ConvertLines());

    // A length the conversion refuses is refused before any block is asked for.
    for (const char *cmdName : {"^MMIAUTOV1", "^MMIAUTORUN"}) {
        SCOPED_TRACE(cmdName);
        // The result is -1 whether the length or an allocation is refused, so the armed failure
        // tells them apart: it must still be unspent after the call. The stated length is far
        // beyond the real text, so the refusal has to come before the text is read.
        FailAllocation(1);
        EXPECT_EQ(CheckRsaValidity(cmdName, containerText_.data(), 0xFFFFFFFF, kDecode.data(),
                                   static_cast<uint32_t>(kDecode.size())),
                  -1);
        EXPECT_FALSE(AllocationFailed());
        FailAllocation(0);
        EXPECT_EQ(LiveBlocks(), 0);
    }
}

TEST_F(CommandAllocationTest, ContainerConversionAndParsing)
{
    DataBuff tlv {};
    RunSweep(
        logs_,
        {"ConvertTlvStrToBin",
         [&] { return ConvertTlvStrToBin(containerText_.data(), static_cast<uint32_t>(containerText_.size()), &tlv); },
         -1,
         0,
         {ConvertLines()},
         [&] { FreeLibraryBlock(tlv.buf); }});

    // DataBuff has no const form, hence the cast. The same container bytes are parsed again by
    // every run of the next two sweeps.
    DataBuff bin {const_cast<uint8_t *>(container_.data()), static_cast<uint32_t>(container_.size())};
    TlvItem items[3] = {};
    // One block per element. When the second or third allocation fails, the parser must free the
    // elements it has already stored, which the block count in RunSweep checks.
    RunSweep(logs_, {"ParseTlvInfoToArray",
                     [&] { return ParseTlvInfoToArray(&bin, items, 3); },
                     -1,
                     0,
                     {kElement, kElement, kElement},
                     [&] { FreeBuffForTlvInfo(items, 3); }});

    const Bytes word = ToBytes("MMIAUTOV1");
    const Bytes expected = ExpectedValue(kDecode, kHun);
    const DataBuff cmdWord {const_cast<uint8_t *>(word.data()), static_cast<uint32_t>(word.size())};
    const DataBuff plaintext {const_cast<uint8_t *>(expected.data()), static_cast<uint32_t>(expected.size())};
    // The three elements come first, then the buffer that joins them. No release is given, because
    // this call must free all four blocks itself even when it succeeds.
    RunSweep(logs_, {"ParseAndCheckTlvDataVaild",
                     [&] { return ParseAndCheckTlvDataVaild(&bin, &cmdWord, &plaintext, 0, 2); },
                     -1,
                     0,
                     {kElement, kElement, kElement, kJoined}});
}

// Failures that are not allocation failures free what they allocated too: the text that
// does not convert, the container that does not parse, the command that does not check.
TEST_F(CommandAllocationTest, OtherFailuresLeaveNoBlock)
{
    // The bad digit stands at the very end, so the failure comes after the rest of the text has
    // been converted into the allocated block.
    std::string badLast = containerText_;
    badLast.back() = 'g';
    std::string badFurtherIn = containerText_;
    badFurtherIn[40] = '+';
    // Digits for 24577 bytes, which is more than the conversion accepts.
    const std::string tooLong(2 * 24577, '0');
    Bytes wrongOrder = TlvContainer({{2, ToBytes("MMIAUTOV1")}, {1, ExpectedValue(kDecode, kHun)}, {3, {1}}});
    Bytes pastEnd = container_;
    // The signature is the last 256 bytes, and the byte before it is the high byte of its length,
    // stored low byte first: 0x0100 becomes 0x0200.
    pastEnd[pastEnd.size() - 257] = 0x02;  // the signature claims 512 bytes
    // Differs from the right word only in its last character, as the plaintext below differs only
    // in one bit of its last byte. The lengths stay equal, so the contents have to be compared to
    // notice.
    const Bytes otherWord = ToBytes("MMIAUTOV2");
    Bytes otherPlaintext = ExpectedValue(kDecode, kHun);
    otherPlaintext.back() ^= 0x01;
    const Bytes word = ToBytes("MMIAUTOV1");
    const Bytes plaintext = ExpectedValue(kDecode, kHun);

    // Copies the pointer, not the text, so the strings passed in must live until the cases have
    // run.
    auto convert = [](const char *text, size_t len) {
        return [=] {
            DataBuff tlv {};
            int32_t ret = ConvertTlvStrToBin(text, static_cast<uint32_t>(len), &tlv);
            EXPECT_EQ(tlv.buf, nullptr);
            return ret;
        };
    };
    // Captures the container by reference; passing a temporary would leave the stored call with a
    // dangling reference. The items are not freed here, because a failed parse must have done so
    // already.
    auto parse = [](const Bytes &container) {
        return [&container] {
            DataBuff bin {const_cast<uint8_t *>(container.data()), static_cast<uint32_t>(container.size())};
            TlvItem items[3] = {};
            return ParseTlvInfoToArray(&bin, items, 3);
        };
    };
    auto check = [this](const Bytes &expectedWord, const Bytes &expectedPlaintext) {
        return [this, &expectedWord, &expectedPlaintext] {
            DataBuff bin {const_cast<uint8_t *>(container_.data()), static_cast<uint32_t>(container_.size())};
            const DataBuff cmdWord {const_cast<uint8_t *>(expectedWord.data()),
                                    static_cast<uint32_t>(expectedWord.size())};
            const DataBuff cmdPlaintext {const_cast<uint8_t *>(expectedPlaintext.data()),
                                         static_cast<uint32_t>(expectedPlaintext.size())};
            return ParseAndCheckTlvDataVaild(&bin, &cmdWord, &cmdPlaintext, 0, 2);
        };
    };
    struct Case {
        const char *name;
        std::function<int32_t()> call;
        // Shows how far the call got. The oversized signature fails after two blocks, before its
        // own is allocated; a wrong word or plaintext fails after all three elements, before the
        // joined buffer.
        uint64_t allocations;  // made before the failure
    };
    const Case cases[] = {
        {"bad digit in the last byte", convert(badLast.data(), badLast.size()), 1},
        {"bad digit further in", convert(badFurtherIn.data(), badFurtherIn.size()), 1},
        {"no text", convert(nullptr, 6), 1},
        {"text too long", convert(tooLong.data(), tooLong.size()), 0},  // refused before allocating
        {"elements out of order", parse(wrongOrder), 1},
        {"signature past the end", parse(pastEnd), 2},
        {"other word", check(otherWord, plaintext), 3},
        {"other plaintext", check(word, otherPlaintext), 3},
        {"PSS command with a bad digit",
         [&] {
             // The conversion fails first, so only its own block is allocated and the later steps
             // of the check are not reached.
             return CheckRsaValidity("^MMIAUTOV1", badLast.data(), static_cast<uint32_t>(badLast.size()),
                                     kDecode.data(), 3);
         },
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(LiveBlocks(), 0);
        // Nothing is made to fail here; the call restarts the allocation count for this case.
        FailAllocation(0);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(Allocations(), c.allocations);
        EXPECT_EQ(LiveBlocks(), 0) << "blocks left after the failure";
    }
    logs_.Take();
}

TEST_F(CommandAllocationTest, CommandChecks)
{
    const auto len = [](const std::string &text) { return static_cast<uint32_t>(text.size()); };
    // RunSweep matches these by position, so they follow the order of the calls: convert the text,
    // build the expected block, parse three elements, join them. Six entries make seven runs.
    const std::vector<Lines> pss = {ConvertLines(), kHunBlock, kElement, kElement, kElement, kJoined};
    const std::vector<Lines> pkcs = {{kChipset + "GetRsaDecryptData: malloc fail, mallocLen 256"}, kHunBlock};
    // The command name selects the scheme: ^MMIAUTOV1 must allocate exactly as
    // CheckRsaValidityByPSS does, and ^MMIAUTORUN and ^UTAPKAUTORUN as CheckRsaValidityByPKCS
    // does, so each group shares one list.
    const Sweep sweeps[] = {
        {"CheckRsaValidity ^MMIAUTOV1",
         [&] { return CheckRsaValidity("^MMIAUTOV1", containerText_.data(), len(containerText_), kDecode.data(), 3); },
         -1, 0, pss},
        {"CheckRsaValidityByPSS",
         [&] { return CheckRsaValidityByPSS(containerText_.data(), len(containerText_), kDecode.data(), 3); }, -1, 0,
         pss},
        {"CheckRsaValidity ^MMIAUTORUN",
         [&] { return CheckRsaValidity("^MMIAUTORUN", blockText_.data(), len(blockText_), kDecode.data(), 3); }, -1, 0,
         pkcs},
        {"CheckRsaValidity ^UTAPKAUTORUN",
         [&] { return CheckRsaValidity("^UTAPKAUTORUN", blockText_.data(), len(blockText_), kDecode.data(), 3); }, -1,
         0, pkcs},
        {"CheckRsaValidityByPKCS",
         [&] { return CheckRsaValidityByPKCS(blockText_.data(), len(blockText_), kDecode.data(), 3); }, -1, 0, pkcs},
    };
    for (const Sweep &sweep : sweeps) RunSweep(logs_, sweep);
}

}  // namespace
}  // namespace zuvtest
