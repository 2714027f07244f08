// The producer's knobs for malformed inputs and its refusals; the well-formed output is
// held by the golden vectors and by every test that reads what it makes.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto.h"
#include "factory/commands.h"
#include "factory/hex.h"
#include "factory/records.h"
#include "records.h"

namespace zuvtest {
namespace {

TEST(ProducerTest, LengthOverridesChangeOnlyTheStatedLength)
{
    struct Case {
        const char *what;
        RecordSpec spec;
        size_t at;               // where the changed prefix starts
        std::string prefix;      // the prefix written there
    };
    auto variable = [] {
        RecordSpec spec {"TMMI", ToBytes("pass:all")};
        spec.layout = Layout::kVariable;
        return spec;
    };
    std::vector<Case> cases = {
        {"value", variable(), 0, std::string("7\0", 2)},
        {"signature", variable(), 10, std::string("511\0", 4)},
        {"random", variable(), 526, std::string("1000\0", 5)},
        {"random of a constant record", RecordSpec {"MACBT", ToBytes("A1B2C3D4E5F6")}, 524, std::string("3\0", 2)},
    };
    cases[0].spec.valueLenOverride = 7;
    cases[1].spec.signatureLenOverride = 511;
    cases[2].spec.randomLenOverride = 1000;
    cases[3].spec.randomLenOverride = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RecordSpec plain = c.spec;
        plain.valueLenOverride = plain.signatureLenOverride = plain.randomLenOverride = std::nullopt;
        const SignedRecord bent = BuildRecord(TestKey::Shared(), TestHun(), c.spec);
        const SignedRecord right = BuildRecord(TestKey::Shared(), TestHun(), plain);
        ASSERT_GE(bent.bytes.size(), c.at + c.prefix.size());
        EXPECT_EQ(std::string(bent.bytes.begin() + c.at, bent.bytes.begin() + c.at + c.prefix.size()), c.prefix);
        // The data after the prefix is what the right record holds there.
        const size_t shift = bent.bytes.size() - right.bytes.size();
        EXPECT_EQ(Bytes(bent.bytes.begin() + bent.random.offset, bent.bytes.end()),
                  Bytes(right.bytes.begin() + right.random.offset, right.bytes.end()));
        EXPECT_EQ(bent.random.offset, right.random.offset + shift);
    }
}

TEST(ProducerTest, RefusesWhatCannotBeEncoded)
{
    EXPECT_THROW(zuvfactory::ExpectedValue(Bytes(5, 1), Bytes(5, 2)), zuvfactory::Error);
    EXPECT_EQ(zuvfactory::ExpectedValue(Bytes(8, 1), Bytes(1, 2)).size(), 9u);
    EXPECT_THROW(zuvfactory::Container({{3, Bytes(0x10000)}}), zuvfactory::Error);
    EXPECT_THROW(zuvfactory::Container({{1, {}}}, 0x10000), zuvfactory::Error);
    EXPECT_EQ(zuvfactory::Container({{3, Bytes(0xFFFF - 3)}}).size(), 0xFFFFu + 3);
    EXPECT_THROW(zuvfactory::PemSigner::FromPrivatePem("not a key"), zuvfactory::Error);
}

TEST(ProducerTest, HexRoundTripsAndRefusesNonDigits)
{
    const Bytes bytes = {0x00, 0x7F, 0xA0, 0xFF};
    EXPECT_EQ(zuvfactory::HexOf(bytes), "007fa0ff");
    EXPECT_EQ(zuvfactory::HexOf(bytes, true), "007FA0FF");
    EXPECT_EQ(zuvfactory::DecodeHex("007Fa0fF"), bytes);
    for (const char *bad : {"0", "007", "0g", "0 ", "zz"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(zuvfactory::DecodeHex(bad), std::nullopt);
    }
}

}  // namespace
}  // namespace zuvtest
