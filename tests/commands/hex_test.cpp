/*
 * Checks the conversions between bytes and hex text: the compact pair ConvertBinToString and
 * ConvertStringToBin, and the spaced pair HexToString and StringToHex. The compact pair answers 0
 * or -1 and is strict about digits and lengths, while the spaced pair returns a count and cuts its
 * output to the room given. Buffers are filled with a marker beforehand, '#' or 0xEE, so that a
 * byte written too far shows. The log is compared after refusals and expected to be empty after
 * successes; reading it also empties it, so a loop sees the lines of its own round.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_inputs.h"
#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using HexTest = DeviceTest;

// Level letter and tag as the captured log shows them, in front of each expected line.
const std::string kE = "E ZuvAvuzaraZezudo: ";

// 131 is odd, so i * 131 + 7 passes through all 256 byte values before it repeats; the sequence
// starts 7, 138, 13. Lengths below 256 see just a part of them.
Bytes AllByteValues(size_t len)
{
    Bytes bytes(len);
    for (size_t i = 0; i < len; ++i) bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    return bytes;
}

TEST_F(HexTest, BinToStringWritesLowerCaseDigitsAndNoTerminator)
{
    char text[6] = {'#', '#', '#', '#', '#', '#'};
    const uint8_t bytes[] = {0xAB, 0x01};
    ASSERT_EQ(ConvertBinToString(bytes, 2, text, 4), 0) << "no room for a NUL is needed";
    EXPECT_EQ(std::string(text, 6), "ab01##");

    // Every byte value, at lengths around the 16-byte blocks, up to the largest accepted.
    for (size_t len : {1u, 15u, 16u, 17u, 33u, 256u, 24576u}) {
        SCOPED_TRACE(len);
        Bytes in = AllByteValues(len);
        // One character more than the text needs, so that a terminator written after the last
        // digit would replace the '#'.
        std::string out(2 * len + 1, '#');
        ASSERT_EQ(ConvertBinToString(in.data(), static_cast<uint32_t>(len), out.data(), 2 * len), 0);
        EXPECT_EQ(out, HexText(in) + "#");
    }
    EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(HexTest, BinToStringRefusesBadArguments)
{
    // 24577 is one above the largest accepted length. The text buffer has the full 49154
    // characters, so the byte count is the sole ground for refusal in the first case.
    Bytes in(24577, 0x5A);
    std::string out(2 * in.size(), '#');
    struct Case {
        const uint8_t *num;
        uint32_t numLen;
        char *str;
        uint32_t strLen;
    };
    // The last case is one character short: two bytes need four digits and strLen is 3. The others
    // break one rule at a time too, so a check that goes missing shows up in its own case.
    const Case cases[] = {
        {in.data(), 24577, out.data(), 49154}, {in.data(), 0, out.data(), 10},
        {nullptr, 2, out.data(), 4},           {in.data(), 2, nullptr, 4},
        {in.data(), 2, out.data(), 3},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ConvertBinToString(c.num, c.numLen, c.str, c.strLen), -1);
        EXPECT_EQ(logs_.Lines(),
                  std::vector<std::string> {kE + "ConvertBinToString: parameter invalid, numLen " +
                                            std::to_string(c.numLen) + ", strLen " + std::to_string(c.strLen)});
    }
    EXPECT_EQ(out, std::string(out.size(), '#')) << "nothing written";
}

TEST_F(HexTest, StringToBinReadsEitherCaseAndExactlyNumLenBytes)
{
    uint8_t one = 0;
    ASSERT_EQ(ConvertStringToBin("aB", 2, &one, 1), 0);
    EXPECT_EQ(one, 0xAB);

    // The third byte is beyond numLen and has to keep its 0xEE.
    uint8_t two[3] = {0, 0, 0xEE};
    ASSERT_EQ(ConvertStringToBin("1234?", 5, two, 2), 0) << "the fifth character is never read";
    EXPECT_EQ(two[0], 0x12);
    EXPECT_EQ(two[1], 0x34);
    EXPECT_EQ(two[2], 0xEE);

    for (size_t len : {1u, 16u, 17u, 40u, 24576u}) {
        for (bool upper : {false, true}) {
            SCOPED_TRACE(std::to_string(len) + (upper ? " upper" : " lower"));
            Bytes want = AllByteValues(len);
            Bytes text = HexBytesOf(want, upper);
            // One spare byte after the result, checked below to be untouched. The lengths on both
            // sides of 16 exercise whole blocks as well as the remainder after them.
            Bytes got(len + 1, 0xEE);
            const auto *chars = reinterpret_cast<const char *>(text.data());
            ASSERT_EQ(
                ConvertStringToBin(chars, static_cast<uint32_t>(text.size()), got.data(), static_cast<uint32_t>(len)),
                0);
            EXPECT_EQ(Bytes(got.begin(), got.end() - 1), want);
            EXPECT_EQ(got.back(), 0xEE);
        }
    }
    EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(HexTest, StringToBinStopsAtTheFirstBadDigit)
{
    struct Case {
        std::string text;
        uint32_t numLen;
        uint32_t stored;  // bytes converted before the failure
        std::vector<std::string> lines;
    };
    // A bad digit gives two lines, first from the digit conversion and then from the caller. The
    // number after highByte or lowByte is not the bad digit's value but what the previous byte
    // left there: in "9f5-" the low digit of byte 1 fails and 15 is the f of byte 0. In "0x" there
    // is no previous byte, so it is 0. idxNum is the index of the byte being built.
    const Case cases[] = {
        {"12zz",
         2,
         1,
         {kE + "ConvertCharToBin: bad charValue z", kE + "ConvertStringToBin: get highByte 1 fail, idxNum 1"}},
        {"0x",
         1,
         0,
         {kE + "ConvertCharToBin: bad charValue x", kE + "ConvertStringToBin: get lowByte 0 fail, idxNum 0"}},
        {"9f5-",
         2,
         1,
         {kE + "ConvertCharToBin: bad charValue -", kE + "ConvertStringToBin: get lowByte 15 fail, idxNum 1"}},
        // Further in: the bytes before the bad one are all stored.
        {std::string(40, 'c') + "G" + std::string(23, '0'),
         32,
         20,
         {kE + "ConvertCharToBin: bad charValue G", kE + "ConvertStringToBin: get highByte 12 fail, idxNum 20"}},
        {std::string(33, '7') + "+" + std::string(30, '0'),
         32,
         16,
         {kE + "ConvertCharToBin: bad charValue +", kE + "ConvertStringToBin: get lowByte 7 fail, idxNum 16"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Bytes num(c.numLen, 0xEE);
        EXPECT_EQ(ConvertStringToBin(c.text.data(), static_cast<uint32_t>(c.text.size()), num.data(), c.numLen), -1);
        Bytes want(c.numLen, 0xEE);
        // The expected bytes come from std::stoul and not from the library, so the check does not
        // lean on the code under test. The bytes from c.stored on keep the 0xEE fill.
        for (uint32_t i = 0; i < c.stored; ++i) {
            want[i] = static_cast<uint8_t>(std::stoul(c.text.substr(2 * i, 2), nullptr, 16));
        }
        EXPECT_EQ(num, want) << "bytes before the bad one are stored, the rest untouched";
        EXPECT_EQ(logs_.Lines(), c.lines);
    }
}

TEST_F(HexTest, StringToBinRefusesEveryOtherCharacter)
{
    int accepted = 0;
    for (int c = 0; c < 256; ++c) {
        bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        accepted += digit;
        // In the first byte, and in each half of a sixteen-byte stretch.
        for (size_t at : {1u, 5u, 30u}) {
            std::string text(32, '0');
            // Above 127 this is negative where char is signed, so the loop also covers a
            // conversion that would use the character as an index.
            text[at] = static_cast<char>(c);
            uint8_t num[16];
            // Position 1 is tried with a single byte, which has no sixteen-byte stretch. Positions
            // 5 and 30 are the low digit of byte 2 and the high digit of byte 15, one in each half
            // of the 32 characters.
            uint32_t numLen = at == 1 ? 1 : 16;
            EXPECT_EQ(ConvertStringToBin(text.data(), 32, num, numLen), digit ? 0 : -1) << c << " at " << at;
        }
    }
    // 10 digits, 6 lower-case and 6 upper-case letters. This guards the test's own idea of a
    // digit.
    EXPECT_EQ(accepted, 22);
    // The refusals above logged lines that are not compared here; this discards them.
    logs_.Take();
}

TEST_F(HexTest, StringToBinRefusesBadArguments)
{
    uint8_t num[2];
    struct Case {
        const char *str;
        uint32_t strLen;
        uint8_t *num;
        uint32_t numLen;
    };
    // In the last case strLen claims far more than the four characters present, so numLen has to
    // be refused before the text is read. In the first, three characters are too few for two
    // bytes.
    const Case cases[] = {
        {"123", 3, num, 2},
        {nullptr, 4, num, 2},
        {"1234", 4, nullptr, 2},
        {"1234", 4, num, 0},
        {"1234", 0xFFFFFFFF, num, 24577},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ConvertStringToBin(c.str, c.strLen, c.num, c.numLen), -1);
        EXPECT_EQ(logs_.Lines(),
                  std::vector<std::string> {kE + "ConvertStringToBin: parameter invalid, numLen " +
                                            std::to_string(c.numLen) + ", strLen " + std::to_string(c.strLen)});
    }
}

TEST_F(HexTest, HexToStringWritesWholeGroupsAndTheTerminator)
{
    const uint8_t bytes[] = {0x1A, 0x2B};
    struct Case {
        uint32_t dstSize;
        std::string text;
        uint32_t result;
    };
    // A byte takes three characters, "1A ", and the terminator one more. Two groups need 7, so a
    // size of 6 leaves room for one group. The result is 3 * groups - 1, which leaves out the last
    // space: 5 for two groups, 2 for one. With no whole group it wraps to 0xFFFFFFFF, so a caller
    // must not take the result for a length unchecked.
    for (const Case &c : {Case {8, "1A 2B ", 5}, Case {7, "1A 2B ", 5}, Case {6, "1A ", 2}, Case {4, "1A ", 2},
                          Case {3, "", 0xFFFFFFFF}, Case {1, "", 0xFFFFFFFF}}) {
        SCOPED_TRACE(c.dstSize);
        std::string dst(9, '#');
        EXPECT_EQ(HexToString(bytes, dst.data(), 2, c.dstSize), c.result);
        EXPECT_EQ(dst, c.text + std::string(1, '\0') + std::string(8 - c.text.size(), '#'));
    }
    // Every byte value, at several lengths, whole or cut by dstSize.
    for (size_t len : {3u, 15u, 16u, 17u, 40u, 24576u}) {
        Bytes in = AllByteValues(len);
        std::string want;
        for (uint8_t b : in) want += HexText({b}, true) + " ";
        // The second count is smaller than len for each length here: 17 bytes get room for 9
        // groups, so dstSize is 28 and the result 26.
        for (size_t groups : {len, len / 2 + 1}) {
            SCOPED_TRACE(std::to_string(len) + " bytes, room for " + std::to_string(groups));
            auto dstSize = static_cast<uint32_t>(3 * groups + 1);
            std::string dst(dstSize + 1, '#');
            EXPECT_EQ(HexToString(in.data(), dst.data(), static_cast<uint32_t>(len), dstSize), 3 * groups - 1);
            EXPECT_EQ(dst, want.substr(0, 3 * groups) + std::string(1, '\0') + "#");
        }
    }
    EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(HexTest, StringToHexReadsGroupsLeniently)
{
    struct Case {
        std::string text;
        uint32_t dstSize;
        Bytes bytes;
        uint32_t srcSize = 0;  // 0: the text's length
    };
    // The text is read in steps of three: two digits and one separator, which may be any
    // character. A bad or absent digit counts as 0, so "G5" gives 0x05 and a final "2" gives 0x20.
    // Reading stops when the text or dstSize runs out, whichever comes first; with srcSize 3 the
    // separator ends the text and no second byte begins.
    const Case cases[] = {
        {"1A 2B", 4, {0x1A, 0x2B}},
        {"1A-2B", 4, {0x1A, 0x2B}},
        {"1a 2b ", 4, {0x1A, 0x2B}},
        {"zz", 4, {0x00}},
        {"1A 2", 4, {0x1A, 0x20}},
        {"1A 2B 3C 4D", 1, {0x1A}},
        {"G5 5G", 4, {0x05, 0x50}},
        {"1A 2B 3C", 2, {0x1A, 0x2B}},
        {"7", 4, {0x70}},
        // Nothing at srcSize is read, though a digit stands there.
        {"1A 2B", 4, {0x1A, 0x20}, 4},
        {"1A", 4, {0x10}, 1},
        {"1A 2B", 4, {0x1A}, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text + " srcSize " + std::to_string(c.srcSize));
        Bytes dst(c.dstSize + 1, 0xEE);
        const uint32_t srcSize = c.srcSize != 0 ? c.srcSize : static_cast<uint32_t>(c.text.size());
        uint32_t written = StringToHex(c.text.data(), dst.data(), srcSize, c.dstSize);
        // Has to stop the test on a mismatch, as the next lines use written as an index into dst.
        ASSERT_EQ(written, c.bytes.size());
        EXPECT_EQ(Bytes(dst.begin(), dst.begin() + written), c.bytes);
        EXPECT_EQ(dst[written], 0xEE);
    }
    EXPECT_TRUE(logs_.Lines().empty()) << "a bad digit is not logged";
}

TEST_F(HexTest, SpacedConversionsRefuseNullsAndZeroSizes)
{
    uint8_t bytes[2] = {1, 2};
    char text[8] = "#######";
    for (const char *name : {"HexToString", "StringToHex"}) {
        bool hex = std::strcmp(name, "HexToString") == 0;
        // The two functions swap the roles of the buffers: bytes is the source for HexToString and
        // the destination for StringToHex. The same four cases then serve both.
        auto call = [&](bool srcNull, bool dstNull, uint32_t srcSize, uint32_t dstSize) {
            return hex ? HexToString(srcNull ? nullptr : bytes, dstNull ? nullptr : text, srcSize, dstSize)
                       : StringToHex(srcNull ? nullptr : text, dstNull ? nullptr : bytes, srcSize, dstSize);
        };
        struct Case {
            bool srcNull, dstNull;
            uint32_t srcSize, dstSize;
        };
        for (const Case &c : {Case {true, false, 2, 2}, Case {false, true, 2, 2}, Case {false, false, 0, 2},
                              Case {false, false, 2, 0}}) {
            // Refused arguments give 0, unlike a destination too small for one group, where
            // HexToString gives 0xFFFFFFFF.
            EXPECT_EQ(call(c.srcNull, c.dstNull, c.srcSize, c.dstSize), 0u);
            EXPECT_EQ(logs_.Lines(),
                      std::vector<std::string> {kE + name + ": The src or dst is NULL, srcSize " +
                                                std::to_string(c.srcSize) + ", dstSize " + std::to_string(c.dstSize)});
        }
    }
    EXPECT_STREQ(text, "#######");
    EXPECT_EQ(bytes[0], 1);
    EXPECT_EQ(bytes[1], 2);
}

}  // namespace
}  // namespace zuvtest
