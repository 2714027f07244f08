// The producer's knobs for malformed inputs and its refusals; the well-formed output is
// held by the golden vectors and by every test that reads what it makes.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "test_keys.h"
#include "factory/command_proofs.h"
#include "factory/hex_text.h"
#include "factory/signed_records.h"
#include "test_records.h"
#include "signed/catalogue.h"

namespace zuvtest {
namespace {

TEST(ProducerTest, LengthOverridesChangeOnlyTheStatedLength)
{
    struct Case {
        const char *what;
        RecordSpec spec;
        size_t at;           // where the changed prefix starts
        std::string prefix;  // the prefix written there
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

// Every pair of tags in the tables the library reads, of both sign types, where one tag
// extends the other: the shorter tag and the character that follows it in the longer one.
struct TagExtension {
    std::string shorter;
    char next;
};

std::vector<TagExtension> TagExtensions()
{
    std::vector<TagExtension> found;
    for (const auto *table : {&zuv::g_facSignDataTbl, &zuv::g_facSignDataPSSTbl}) {
        for (const FacSignDataItem &shorter : *table) {
            for (const FacSignDataItem &longer : *table) {
                std::string_view a = shorter.funcTag;
                std::string_view b = longer.funcTag;
                if (b.size() > a.size() && b.starts_with(a)) found.push_back({std::string(a), b[a.size()]});
            }
        }
    }
    return found;
}

// A record whose random field starts with the rest of a longer tag signs the bytes of the
// longer tag's record: the producer refuses to make one, and its random source never does.
TEST(ProducerTest, RandomFieldsNeverStartWithTheRestOfALongerTag)
{
    const std::vector<TagExtension> extensions = TagExtensions();
    ASSERT_FALSE(extensions.empty()) << "the catalogue has tags that extend others";
    for (const TagExtension &e : extensions) {
        SCOPED_TRACE(e.shorter + " before " + std::string(1, e.next));
        RecordSpec spec {e.shorter, ToBytes("0123456789AB")};
        spec.random = ToBytes(std::string(1, e.next) + "rnd");
        EXPECT_THROW(BuildRecord(TestKey::Shared(), TestHun(), spec), zuvfactory::Error);
        spec.random = ToBytes("rnd" + std::string(1, e.next));
        EXPECT_NO_THROW(BuildRecord(TestKey::Shared(), TestHun(), spec));

        // A source whose first draws start with the reserved character is drawn again.
        std::vector<Bytes> draws = {ToBytes(std::string(1, e.next) + "abc"), ToBytes(std::string(1, e.next) + "def"),
                                    ToBytes("ghij")};
        size_t drawn = 0;
        auto source = [&](size_t count) {
            EXPECT_EQ(count, 4u);
            return draws.at(drawn++);
        };
        EXPECT_EQ(zuvfactory::RecordRandom(e.shorter, 4, source), ToBytes("ghij"));
        EXPECT_EQ(drawn, 3u);
        // One that never gives anything else is an error, not a loop.
        auto stuck = [&](size_t count) { return Bytes(count, static_cast<uint8_t>(e.next)); };
        EXPECT_THROW(zuvfactory::RecordRandom(e.shorter, 16, stuck), zuvfactory::Error);
    }
    // The longest tag and a tag no other extends keep every first byte.
    for (const char *tag : {"MACBT2", "SN"}) {
        SCOPED_TRACE(tag);
        RecordSpec spec {tag, ToBytes("0123456789ABCDEF")};
        spec.random = ToBytes("2rnd");
        EXPECT_NO_THROW(BuildRecord(TestKey::Shared(), TestHun(), spec));
        auto twos = [](size_t count) { return Bytes(count, '2'); };
        EXPECT_EQ(zuvfactory::RecordRandom(tag, 3, twos), ToBytes("222"));
    }
    auto shortDraw = [](size_t count) { return Bytes(count - 1, 'a'); };
    EXPECT_THROW(zuvfactory::RecordRandom("MACBT", 16, shortDraw), zuvfactory::Error);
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
