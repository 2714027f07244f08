/*
 * Exercises ParseAndCheckTlvDataVaild, which accepts a container when its first element equals an
 * expected word, its second an expected plaintext, and its third is a PSS signature over the two
 * joined. The fixture sets the device's public key, and Check runs the call and splits its log
 * into parser lines, which are counted, and the rest, which are kept. Failures at different stages
 * all return -1, so the tests also compare the log line to tell which stage refused. The
 * simulator's call count shows whether the signature check was reached at all.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "command_inputs.h"
#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

const std::string kE = "E ZuvAvuzaraZezudo: ";
const Bytes kWord = ToBytes("MMIAUTOV1");
// Nine bytes, as long as kWord, so in the expected log lines the type tells the two elements
// apart, not the length. The trailing zeros belong to the value, which is compared by length and
// not as a string.
const Bytes kPlaintext = {0x10, 0x20, 0x30, 0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x00};

class TlvCheckTest : public DeviceTest {
protected:
    // Containers in these tests are signed with the matching private key unless a case says
    // otherwise, so one signed with TestKey::Other() still parses and matches but does not verify.
    TlvCheckTest() { device_.SetPublicKeyPem(TestKey::Shared().PublicPem()); }

    // The check of `container` against the expected word and plaintext; its log lines
    // without the parser's type and length lines.
    int32_t Check(Bytes container, Bytes word = kWord, Bytes plaintext = kPlaintext, uint32_t keyId = 0,
                  uint32_t itemCount = 2)
    {
        // The three views borrow the by-value parameters, which live until Check returns. That
        // gives the call mutable buffers while the tests can pass constants.
        DataBuff tlv {container.data(), static_cast<uint32_t>(container.size())};
        DataBuff wordBuff {word.data(), static_cast<uint32_t>(word.size())};
        DataBuff plaintextBuff {plaintext.data(), static_cast<uint32_t>(plaintext.size())};
        int32_t result = ParseAndCheckTlvDataVaild(&tlv, &wordBuff, &plaintextBuff, keyId, itemCount);
        // Both members describe the latest call alone, so a test has to look at them before it
        // calls Check again.
        lines_.clear();
        parserLines_ = 0;
        for (std::string &line : logs_.Lines()) {
            bool parser = line.find("tlv type = ") != std::string::npos || line.find("tlv len = ") != std::string::npos;
            parserLines_ += parser;
            if (!parser) lines_.push_back(line);
        }
        return result;
    }

    std::vector<std::string> lines_;
    int parserLines_ = 0;
};

TEST_F(TlvCheckTest, ValidPssSignatureOverWordAndPlaintext)
{
    const Bytes container = SignedContainer(TestKey::Shared(), kWord, kPlaintext);
    EXPECT_EQ(Check(container), 0);
    EXPECT_TRUE(lines_.empty());
    // Three elements leave two lines each, one for the type and one for the length.
    EXPECT_EQ(parserLines_, 6);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PSS), 1u);

    // The word and plaintext are signed joined, with nothing between or around them.
    const Bytes qcomWord = ToBytes("0XEED600002C");
    EXPECT_EQ(Check(SignedContainer(TestKey::Shared(), qcomWord, kPlaintext), qcomWord), 0);
}

TEST_F(TlvCheckTest, SignaturesThatDoNotVerify)
{
    const TestKey &key = TestKey::Shared();
    // Word then plaintext, 18 bytes, the same join the service verifies. The first two signatures
    // below cover exactly these bytes, so they fail for their padding scheme and their key, not
    // for their data.
    Bytes signedData = kWord;
    signedData.insert(signedData.end(), kPlaintext.begin(), kPlaintext.end());
    Bytes shifted = kWord;
    shifted.pop_back();  // the same bytes cut differently between word and plaintext
    Bytes tamperedSignature = key.SignPss(signedData);
    tamperedSignature[100] ^= 0x01;
    const std::vector<std::pair<const char *, Bytes>> signatures = {
        {"PKCS#1 v1.5 signature", key.SignPkcs1(signedData)},
        {"other key", TestKey::Other().SignPss(signedData)},
        {"flipped bit", tamperedSignature},
        {"one byte", {0x01}},
    };
    for (const auto &[name, signature] : signatures) {
        SCOPED_TRACE(name);
        // Word and plaintext match in each case, so the call gets as far as the signature check.
        // Even the one-byte signature is a well-formed third element and is refused there, not by
        // the parser.
        EXPECT_EQ(Check(TlvContainer({{1, kWord}, {2, kPlaintext}, {3, signature}})), -1);
        EXPECT_EQ(lines_, std::vector<std::string> {kE + "CheckTlvDataForSignature: rsa check fail"});
    }
    // The service's two arguments are passed on as they are given.
    const Bytes container = SignedContainer(key, kWord, kPlaintext);
    // The container is valid, as it passes with 0 and 2. Changing either the key id or the item
    // count is enough to make the signature check fail.
    EXPECT_EQ(Check(container, kWord, kPlaintext, 1, 2), -1);
    EXPECT_EQ(Check(container, kWord, kPlaintext, 0, 3), -1);
    EXPECT_EQ(lines_, std::vector<std::string> {kE + "CheckTlvDataForSignature: rsa check fail"});
}

TEST_F(TlvCheckTest, WordAndPlaintextMustMatchExactly)
{
    const TestKey &key = TestKey::Shared();
    Bytes otherPlaintext = kPlaintext;
    // Turns 0xA2 into 0xE2 in the middle of the value, while the change below touches the last
    // byte alone, from 0x00 to 0x01.
    otherPlaintext[4] ^= 0x40;
    Bytes lastPlaintextByte = kPlaintext;
    lastPlaintextByte.back() ^= 0x01;
    const std::string word = kE + "CheckTlvCmdAndPlaintext: type = 0x01, len = 0x09";
    const std::string plaintext = kE + "CheckTlvCmdAndPlaintext: type = 0x02, len = 0x09";
    struct Case {
        const char *name;
        Bytes container;
        Bytes expectedWord;
        std::string line;
    };
    // The altered values are signed as they stand, so the signature fits the container's own
    // contents and the refusal can come only from the comparison. The logged type and length are
    // those of the container's element: the plaintext cut to eight bytes logs 0x08, although nine
    // are expected.
    const Case cases[] = {
        {"other platform word", SignedContainer(key, kWord, kPlaintext), ToBytes("0XEED600002C"), word},
        {"word in lower case", SignedContainer(key, ToBytes("mmiautov1"), kPlaintext), kWord, word},
        {"plaintext byte differs", SignedContainer(key, kWord, otherPlaintext), kWord, plaintext},
        // Every byte is compared, the last one too.
        {"word differs in its last byte", SignedContainer(key, ToBytes("MMIAUTOV2"), kPlaintext), kWord, word},
        {"plaintext differs in its last byte", SignedContainer(key, kWord, lastPlaintextByte), kWord, plaintext},
        {"plaintext shorter", SignedContainer(key, kWord, Bytes(kPlaintext.begin(), kPlaintext.end() - 1)), kWord,
         kE + "CheckTlvCmdAndPlaintext: type = 0x02, len = 0x08"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Check(c.container, c.expectedWord), -1);
        EXPECT_EQ(lines_, std::vector<std::string> {c.line});
    }

    // An element longer than expected is refused by its length alone, even when the
    // expected bytes are followed by the element's extra byte.
    Bytes longer = kPlaintext;
    longer.push_back(0x5A);
    Bytes container = SignedContainer(key, kWord, longer);
    DataBuff tlv {container.data(), static_cast<uint32_t>(container.size())};
    Bytes expectedWord = kWord;
    DataBuff wordBuff {expectedWord.data(), static_cast<uint32_t>(expectedWord.size())};
    // The expected view covers nine of the ten bytes in longer, with 0x5A right behind it in
    // memory. Comparing by the element's length would therefore find all ten bytes equal and
    // wrongly accept, so the lengths have to be compared first.
    DataBuff firstNine {longer.data(), 9};
    logs_.Take();
    EXPECT_EQ(ParseAndCheckTlvDataVaild(&tlv, &wordBuff, &firstNine, 0, 2), -1);
    EXPECT_EQ(logs_.Lines().back(), kE + "CheckTlvCmdAndPlaintext: type = 0x02, len = 0x0a");
    // The count covers the whole test, so it holds for the table above as well as for the longer
    // element.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PSS), 0u) << "no signature is checked before both match";
}

TEST_F(TlvCheckTest, EmptyOrMissingExpectedValues)
{
    Bytes container = SignedContainer(TestKey::Shared(), kWord, kPlaintext);
    DataBuff tlv {container.data(), static_cast<uint32_t>(container.size())};
    Bytes word = kWord;
    Bytes plaintext = kPlaintext;
    DataBuff goodWord {word.data(), 9};
    DataBuff goodPlaintext {plaintext.data(), 9};
    // Has a valid pointer but no length, while noData has a length but no pointer. Either half
    // missing makes the expected value invalid.
    DataBuff empty {plaintext.data(), 0};
    DataBuff noData {nullptr, 9};
    struct Case {
        const DataBuff *word;
        const DataBuff *plaintext;
        bool wordMatched;
    };
    for (const Case &c :
         {Case {nullptr, &goodPlaintext, false}, Case {&empty, &goodPlaintext, false}, Case {&goodWord, &empty, true},
          Case {&goodWord, &noData, true}, Case {&goodWord, nullptr, true}}) {
        EXPECT_EQ(ParseAndCheckTlvDataVaild(&tlv, c.word, c.plaintext, 0, 2), -1);
        std::vector<std::string> lines = logs_.Lines();
        // Six parser lines and one refusal: the expected values are examined after the container
        // has been parsed in full.
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines.back(), kE + "CheckTlvCmdAndPlaintext: invalid info");
    }
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PSS), 0u);
}

TEST_F(TlvCheckTest, MalformedContainerLeavesOnlyTheParserLines)
{
    Bytes container = SignedContainer(TestKey::Shared(), kWord, kPlaintext);
    container[0] = 0xFE;
    EXPECT_EQ(Check(container), -1);
    // The head tag is checked before any element is read, so no type or length line appears. 0x11e
    // is 286 bytes: 3 for the head, 12 for each of the first two elements and 259 for the
    // signature element.
    EXPECT_EQ(lines_, std::vector<std::string> {kE + "CheckTlvHeadInfo: bufLen = 0x11e, offset = 0x03"});
}

TEST_F(TlvCheckTest, CopyFailuresOfTheSignedString)
{
    const Bytes container = SignedContainer(TestKey::Shared(), kWord, kPlaintext);
    // The parser makes three copies first.
    ZuvSimFailCall(ZUV_SIM_MEMCPY_S, 34, 3, 1);
    // Skipping three copies lets the parser finish, so the failing fourth is the word going into
    // the signed string.
    EXPECT_EQ(Check(container), -1);
    EXPECT_EQ(lines_, std::vector<std::string> {kE + "FillOriginalData: memcpy cmd word fail, rc = 34"});
    // One more copy is let through, the word's, so the fifth fails, which is the plaintext's. The
    // return code given here reappears in the log line.
    ZuvSimFailCall(ZUV_SIM_MEMCPY_S, 22, 4, 1);
    EXPECT_EQ(Check(container), -1);
    EXPECT_EQ(lines_, std::vector<std::string> {kE + "FillOriginalData: memcpy cmd plaintext fail, rc = 22"});
    // A signed string that could not be built in full must not be verified, so both runs stop
    // before the signature check.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PSS), 0u);
}

}  // namespace
}  // namespace zuvtest
