/*
 * Exercises the layer below the signature check: ConvertTlvStrToBin turns hex text into a heap
 * buffer, ParseTlvInfoToArray cuts that buffer into three elements with heap copies of their
 * values, and FreeBuffForTlvInfo releases the copies. A container is the tag 0xFD, a two-byte
 * little-endian body length, then elements of one type byte, a two-byte little-endian length and
 * the value, with types 1, 2 and 3 in that order. The tests walk a valid container through all
 * three calls, then break one rule at a time. They compare the exact log lines, which show how far
 * parsing got, and check who owns the pointers after a failure.
 */
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_inputs.h"
#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using TlvTest = DeviceTest;

const std::string kE = "E ZuvAvuzaraZezudo: ";

// Two digits are a minimum, not a limit: 9 gives 0x09, while 0x109 gives 0x109. The buffer has
// room for the longest 32-bit result, ten characters and the terminator.
std::string Hex2(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%02x", value);
    return text;
}

// The two lines an element leaves as it is read.
std::vector<std::string> ElementLines(uint32_t type, uint32_t len)
{
    return {kE + "ParseTlvInfoForType: tlv type = " + Hex2(type), kE + "ParseTlvInfoForLen: tlv len = " + Hex2(len)};
}

// Flattens per-element line groups into one list, so an expectation reads in the order the parser
// logs.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The view borrows the bytes and must not outlive them or a change of their size. Taking a
// non-const reference keeps temporaries out.
DataBuff View(Bytes &bytes)
{
    return DataBuff {bytes.data(), static_cast<uint32_t>(bytes.size())};
}

const Bytes kWord = ToBytes("MMIAUTOV1");
const Bytes kPlaintext = {1, 2, 3, 4, 5, 6, 7, 8, 9};

TEST_F(TlvTest, WorkedExampleConvertsAndParses)
{
    Bytes signature(256);
    // Runs from 0xFF down to 0x00 so that each byte value occurs once and the hex conversion is
    // tried on all of them.
    for (size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<uint8_t>(255 - i);
    Bytes container = TlvContainer({{1, kWord}, {2, kPlaintext}, {3, signature}});
    // 3 for the head, 3 + 9 for each of the first two elements and 3 + 256 for the third. The body
    // length is 286 - 3 = 283 = 0x011B, stored low byte first as 0x1B, 0x01.
    ASSERT_EQ(container.size(), 286u);
    const Bytes head = {0xFD, 0x1B, 0x01, 0x01, 0x09, 0x00};
    EXPECT_EQ(Bytes(container.begin(), container.begin() + 6), head);
    EXPECT_EQ(Bytes(container.begin() + 6, container.begin() + 15), kWord);
    EXPECT_EQ(Bytes(container.begin() + 15, container.begin() + 18), (Bytes {0x02, 0x09, 0x00}));
    // The length 256 is the one here that needs its high byte: 0x00, 0x01 read in the wrong order
    // would be 1.
    EXPECT_EQ(Bytes(container.begin() + 27, container.begin() + 30), (Bytes {0x03, 0x00, 0x01}));

    // Either case, and an odd last character is ignored.
    for (std::string text : {HexText(container), HexText(container, true) + "Z"}) {
        SCOPED_TRACE(text.size());
        DataBuff tlv {};
        // The texts have 572 and 573 characters, and both halve to 286 bytes. The stray Z is not a
        // hex digit, so the call would fail if it were read.
        ASSERT_EQ(ConvertTlvStrToBin(text.data(), static_cast<uint32_t>(text.size()), &tlv), 0);
        ASSERT_EQ(tlv.bufLen, 286u);
        EXPECT_EQ(Bytes(tlv.buf, tlv.buf + tlv.bufLen), container);

        TlvItem items[3] = {};
        ASSERT_EQ(ParseTlvInfoToArray(&tlv, items, 3), 0);
        // The caller owns the converted buffer. Freeing it before the items are read shows that
        // they hold copies and do not point into the container.
        std::free(tlv.buf);
        const Bytes *values[3] = {&kWord, &kPlaintext, &signature};
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(items[i].type, i + 1);
            ASSERT_EQ(uint16_t {items[i].len}, values[i]->size());  // a copy: the record is packed
            ASSERT_NE(static_cast<uint8_t *>(items[i].info), nullptr);
            EXPECT_EQ(Bytes(items[i].info, items[i].info + items[i].len), *values[i]);
        }
        EXPECT_EQ(logs_.Lines(), Join({ElementLines(1, 9), ElementLines(2, 9), ElementLines(3, 256)}));

        FreeBuffForTlvInfo(items, 3);
        // The pointers must be reset, because the second call below would otherwise free them
        // twice.
        for (const TlvItem &item : items) EXPECT_EQ(static_cast<uint8_t *>(item.info), nullptr);
        EXPECT_EQ(uint16_t {items[2].len}, 256) << "type and len stay";
        FreeBuffForTlvInfo(items, 3);  // already freed: nothing happens
    }
}

TEST_F(TlvTest, ContainerRules)
{
    const Bytes sig = {0x5A, 0xA5, 0x33, 0xCC};
    const Bytes good = TlvContainer({{1, kWord}, {2, kPlaintext}, {3, sig}});  // 34 bytes
    // The line expected when the head is refused. The offset is 3 even for containers shorter than
    // the head, so it is the head's size and not a position that was reached.
    auto head = [](const Bytes &c) {
        return kE + "CheckTlvHeadInfo: bufLen = " + Hex2(static_cast<uint32_t>(c.size())) + ", offset = 0x03";
    };
    Bytes wrongTag = good;
    // The tag is changed while the length stays right, so the tag alone causes the refusal.
    wrongTag[0] = 0xFE;
    // The head length counts the extra byte.
    Bytes trailing = TlvContainer({{1, kWord}, {2, kPlaintext}, {3, sig}}, 32);
    // The body length is 32 instead of 31, so the head check passes for 35 bytes. The three
    // elements end at offset 34, logged as 0x22, and the byte left over is what gets refused.
    trailing.push_back(0x00);
    Bytes pastEnd = good;
    // Element 2 starts at offset 15, so its length is at 16 and 17. Setting the high byte turns
    // 0x0009 into 0x0109, far more than the 16 bytes that remain from offset 18.
    pastEnd[17] = 0x01;  // element 2 claims 0x0109 bytes
    Bytes oneTooMany = good;
    // Element 3 starts at offset 27 and its low length byte is at 28. The value would run from 30
    // to 35 in a buffer of 34 bytes, which tests the bound at its edge.
    oneTooMany[28] = 0x05;  // element 3 claims one byte more than the four left
    // Elements 1 and 2, then the type byte of element 3 and nothing more.
    Bytes typeOnly = TlvContainer({{1, kWord}, {2, kPlaintext}}, 25);
    // Makes 28 bytes with a body length of 25, so the head is consistent. The type at offset 27 is
    // refused although the byte is there, because nothing follows it.
    typeOnly.push_back(0x03);
    struct Case {
        const char *name;
        Bytes container;
        std::vector<std::string> lines;
    };
    // A zero length is refused in two places. As the first element it is read and logged, and the
    // copy then fails with 22. As the last it fails sooner: at offset 28 of 30 just the two length
    // bytes remain, and the parser wants something after them. Types are checked against their
    // position once the element has been read, so the lines of a misplaced element still appear
    // before the refusal.
    const std::vector<Case> cases = {
        {"wrong head tag", wrongTag, {head(wrongTag)}},
        {"head length one more", TlvContainer({{1, kWord}, {2, kPlaintext}, {3, sig}}, 32), {head(good)}},
        {"head length one less", TlvContainer({{1, kWord}, {2, kPlaintext}, {3, sig}}, 30), {head(good)}},
        {"one byte", {0xFD}, {kE + "CheckTlvHeadInfo: bufLen = 0x01, offset = 0x03"}},
        {"two bytes", {0xFD, 0x00}, {kE + "CheckTlvHeadInfo: bufLen = 0x02, offset = 0x03"}},
        {"head only", {0xFD, 0x00, 0x00}, {kE + "ParseTlvInfoForType: invalid params, offset = 3, bufLen = 3"}},
        {"wrong order", TlvContainer({{2, kPlaintext}, {1, kWord}, {3, sig}}),
         Join({ElementLines(2, 9), {kE + "CheckTlvTypeValid: check type failed, index = 0"}})},
        {"unknown third type", TlvContainer({{1, kWord}, {2, kPlaintext}, {4, sig}}),
         Join({ElementLines(1, 9),
               ElementLines(2, 9),
               ElementLines(4, 4),
               {kE + "CheckTlvTypeValid: check type failed, index = 2"}})},
        {"trailing byte", trailing,
         Join({ElementLines(1, 9), ElementLines(2, 9), ElementLines(3, 4), {kE + "ParseEachTlvType: offset = 0x22"}})},
        {"zero-length third element", TlvContainer({{1, kWord}, {2, kPlaintext}, {3, {}}}),
         Join({{kE + "ParseTlvInfoForType: tlv type = 0x01"},
               {kE + "ParseTlvInfoForLen: tlv len = 0x09"},
               ElementLines(2, 9),
               {kE + "ParseTlvInfoForType: tlv type = 0x03"},
               {kE + "ParseTlvInfoForLen: invalid params, offset = 28, bufLen = 30"}})},
        {"no third element", TlvContainer({{1, kWord}, {2, kPlaintext}}),
         Join({ElementLines(1, 9),
               ElementLines(2, 9),
               {kE + "ParseTlvInfoForType: invalid params, offset = 27, bufLen = 27"}})},
        {"zero-length first element", TlvContainer({{1, {}}, {2, kPlaintext}, {3, sig}}),
         Join({ElementLines(1, 0), {kE + "ParseTlvInfoForInfo: memcpy info error, rc = 22"}})},
        {"type byte at the very end", typeOnly,
         Join({ElementLines(1, 9),
               ElementLines(2, 9),
               {kE + "ParseTlvInfoForType: invalid params, offset = 27, bufLen = 28"}})},
        {"third length one past the end", oneTooMany,
         Join({ElementLines(1, 9),
               ElementLines(2, 9),
               ElementLines(3, 5),
               {kE + "ParseTlvInfoForInfo: invalid params, offset = 30, bufLen = 34"}})},
        {"length past the end", pastEnd,
         Join({ElementLines(1, 9),
               ElementLines(2, 0x109),
               {kE + "ParseTlvInfoForInfo: invalid params, offset = 18, bufLen = 34"}})},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes container = c.container;
        DataBuff tlv = View(container);
        TlvItem items[3] = {};
        EXPECT_EQ(ParseTlvInfoToArray(&tlv, items, 3), -1);
        EXPECT_EQ(logs_.Lines(), c.lines);
        // Several cases fail after one or more values were copied, so null pointers here show that
        // a failed parse leaves the caller nothing to free.
        for (const TlvItem &item : items)
            EXPECT_EQ(static_cast<uint8_t *>(item.info), nullptr) << "every copy is released";
    }
}

TEST_F(TlvTest, ArgumentsAndHeadAreCheckedBeforeAnythingIsFreed)
{
    Bytes container = TlvContainer({{1, kWord}, {2, kPlaintext}, {3, {7}}});
    DataBuff tlv = View(container);
    uint8_t notHeap = 0;
    TlvItem items[4] = {};
    // Failures found this early must leave the caller's array alone, unlike later ones, which
    // release what its pointers refer to.
    for (TlvItem &item : items) item.info = &notHeap;  // would crash if freed
    const std::string badArray = kE + "ParseTlvInfoParamsCheck: invalid tlvArray, tlvSize = ";
    const std::string badInfo = kE + "ParseTlvInfoParamsCheck: invalid tlvInfo";
    DataBuff noData {nullptr, 5};
    DataBuff empty {container.data(), 0};
    struct Case {
        const DataBuff *tlv;
        TlvItem *array;
        uint32_t size;
        std::string line;
    };
    Bytes badHead = container;
    badHead[0] = 0xFE;
    DataBuff wrongHead {badHead.data(), static_cast<uint32_t>(badHead.size())};
    // Sizes 2 and 4 are both refused, so the array size must be exactly three, not at least three.
    // The array has four slots, which keeps the larger size within its bounds. The last case shows
    // that the head too is checked before the array is touched.
    for (const Case &c : {Case {&tlv, items, 2, badArray + "0x02"}, Case {&tlv, items, 4, badArray + "0x04"},
                          Case {&tlv, nullptr, 3, badArray + "0x03"}, Case {nullptr, items, 3, badInfo},
                          Case {&noData, items, 3, badInfo}, Case {&empty, items, 3, badInfo},
                          Case {&wrongHead, items, 3, kE + "CheckTlvHeadInfo: bufLen = 0x1f, offset = 0x03"}}) {
        EXPECT_EQ(ParseTlvInfoToArray(c.tlv, c.array, c.size), -1);
        EXPECT_EQ(logs_.Lines(), std::vector<std::string> {c.line});
    }
    for (const TlvItem &item : items) EXPECT_EQ(static_cast<uint8_t *>(item.info), &notHeap);

    // A zero size or a null array makes the release do nothing, so the pointers to the local
    // variable survive.
    FreeBuffForTlvInfo(items, 0);
    FreeBuffForTlvInfo(nullptr, 3);
    for (const TlvItem &item : items) EXPECT_EQ(static_cast<uint8_t *>(item.info), &notHeap);
    EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(TlvTest, CopyFailureReleasesEarlierCopies)
{
    Bytes container = TlvContainer({{1, kWord}, {2, kPlaintext}, {3, {7}}});
    DataBuff tlv = View(container);
    // Lets one copy through and fails the next, so element 1 already owns memory when element 2
    // fails.
    ZuvSimFailCall(ZUV_SIM_MEMCPY_S, 34, 1, 1);
    TlvItem items[3] = {};
    // Whoever set it, a copy the parser has not reached is released with its own.
    items[2].info = static_cast<uint8_t *>(std::malloc(8));
    EXPECT_EQ(ParseTlvInfoToArray(&tlv, items, 3), -1);
    EXPECT_EQ(logs_.Lines(),
              Join({ElementLines(1, 9), ElementLines(2, 9), {kE + "ParseTlvInfoForInfo: memcpy info error, rc = 34"}}));
    for (const TlvItem &item : items) EXPECT_EQ(static_cast<uint8_t *>(item.info), nullptr);
}

TEST_F(TlvTest, ConvertTlvStrToBinFailures)
{
    uint8_t sentinel = 0;
    // Both lengths halve to zero bytes. The length is stored before it is tested, so 99 becomes 0
    // while the pointer stays.
    for (uint32_t len : {0u, 1u}) {
        DataBuff tlv {&sentinel, 99};
        EXPECT_EQ(ConvertTlvStrToBin("F", len, &tlv), -1);
        EXPECT_EQ(tlv.bufLen, 0u);
        EXPECT_EQ(tlv.buf, &sentinel) << "the pointer is not touched";
        EXPECT_EQ(logs_.Lines(), std::vector<std::string> {kE + "ConvertTlvStrToBin: tlvInfo->bufLen is invalid zero"});
    }

    struct Case {
        const char *text;
        uint32_t len;
        std::vector<std::string> lines;
    };
    // Two characters for each of 24577 bytes. The digits are all valid, so the refusal is for the
    // size alone.
    const std::string big(2 * 24577, '0');
    const Case cases[] = {
        {"FD0q",
         4,
         {kE + "ConvertCharToBin: bad charValue q", kE + "ConvertStringToBin: get lowByte 13 fail, idxNum 1"}},
        {nullptr, 6, {kE + "ConvertStringToBin: parameter invalid, numLen 3, strLen 6"}},
        {big.c_str(),
         static_cast<uint32_t>(big.size()),
         {kE + "ConvertStringToBin: parameter invalid, numLen 24577, strLen 49154"}},
    };
    for (const Case &c : cases) {
        // Starting from a non-null pointer makes the null expected below meaningful: the failing
        // call has to overwrite it, and the caller must not free or read the buffer afterwards.
        DataBuff tlv {&sentinel, 0};
        EXPECT_EQ(ConvertTlvStrToBin(c.text, c.len, &tlv), -1);
        EXPECT_EQ(tlv.buf, nullptr);
        // The length is set but no buffer goes with it: "FD0q" leaves 2 with a null pointer.
        // Callers have to go by the return value and not by bufLen.
        EXPECT_EQ(tlv.bufLen, c.len / 2) << "the length stays set";
        EXPECT_EQ(logs_.Lines(), c.lines);
    }

    EXPECT_EQ(ConvertTlvStrToBin("FD00", 4, nullptr), -1);
    EXPECT_EQ(logs_.Lines(), std::vector<std::string> {kE + "ConvertTlvStrToBin: invalid tlvInfo"});
}

}  // namespace
}  // namespace zuvtest
