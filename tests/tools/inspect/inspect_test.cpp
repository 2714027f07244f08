// Inspecting records and commands without a shell: the tool's cut, signed string and
// verdicts against what the library's reader and container parser make of the same bytes.
#include <cstring>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facdata/rules/catalogue_rules.h"
#include "facdata/inspect/inspect.h"
#include "factory/command_proofs.h"
#include "fixture.h"
#include "test_records.h"
#include "zuvevuzevirerer_shared.h"
#include "zuvsim_control.h"

namespace zuvtest {
namespace {

using facdata::Outcome;
using facdata::RecordChecker;
using facdata::RecordInspection;
using zuvfactory::FieldKind;

struct Library {
    int32_t result;
    bool pkcs1Asked;
    std::vector<std::string> lines;
};

class InspectTest : public DeviceTest {
protected:
    InspectTest() : checker_(TestKey::Shared().PublicPem(), TestHun())
    {
        ProvisionSecurity(device_, TestKey::Shared(), TestHun());
    }

    static const FacSignDataItem &Row(const char *tag) { return facdata::RowOf(tag); }

    void Store(const FacSignDataItem &row, const Bytes &record) const
    {
        if (row.subId >= 0) {
            device_.WriteSubItem(row.mainId, row.subId, record);
        } else {
            device_.WriteItem(row.mainId, record);
        }
    }

    // What the library's reader returns for the item as the device holds it.
    Library Read(const FacSignDataItem &row)
    {
        FacSignDataReqInfo request {};
        std::strcpy(request.signType, row.signType);
        std::strcpy(request.funcTag, row.funcTag);
        request.signTypeLen = static_cast<uint32_t>(std::strlen(row.signType));
        request.funcTagLen = static_cast<uint32_t>(std::strlen(row.funcTag));
        Bytes buf(999);
        DataBuff out {buf.data(), static_cast<uint32_t>(buf.size())};
        logs_.Take();
        ZuvSimResetCounts();
        int32_t result = GetOriginalDataByFunTagAndSignType(&request, &out, nullptr, nullptr);
        return {result, ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PKCS1) > 0, logs_.Lines()};
    }

    RecordInspection Inspect(const FacSignDataItem &row, const Bytes &record)
    {
        bool pss = std::strcmp(row.signType, kPss) == 0;
        return facdata::InspectRecord(row, pss, record, &checker_, facdata::Catalogue());
    }

    static constexpr const char *kPss = "RSA2048_SHA256_PSS";
    RecordChecker checker_;
};

Bytes Flipped(Bytes bytes, size_t at)
{
    bytes[at] ^= 0x01;
    return bytes;
}

// Another hex digit in place of the one at `at`: a flipped bit may leave the digits
// ('a' becomes '`'), and which digit stands there changes with every PSS signature.
Bytes OtherDigit(Bytes bytes, size_t at)
{
    bytes[at] = bytes[at] == '0' ? '1' : '0';
    return bytes;
}

TEST_F(InspectTest, PredictionsAgreeWithTheLibrarysReader)
{
    using Mutate = std::function<Bytes(Bytes)>;
    auto same = [](Bytes b) { return b; };
    auto cut = [](size_t size) {
        return [size](Bytes b) {
            b.resize(size);
            return b;
        };
    };
    auto flip = [](size_t at) { return [at](Bytes b) { return Flipped(b, at); }; };
    struct Failure {
        FieldKind field;
        std::string words;  // the reader's step and line
    };
    const struct Case {
        const char *name;
        const char *tag;
        int version;
        std::function<void(RecordSpec &)> spec;
        Mutate mutate;
        Outcome outcome;
        std::optional<Failure> failure = std::nullopt;
    } cases[] = {
        // MACBT: value [0,12), signature [12,524), random prefix "8" [524,526), data [526,534).
        // TMMI "PASS": prefix "4" [0,2), value [2,6), prefix "512" [6,10), signature [10,522),
        // random prefix "8" [522,524), data [524,532).
        {"fixed pkcs1", "MACBT", 1, [](RecordSpec &) {}, same, Outcome::kRead},
        {"fixed pss", "MACBT", 2, [](RecordSpec &s) { s.padding = Padding::kPss; }, same, Outcome::kRead},
        {"fixed pkcs1 on pss", "MACBT", 2, [](RecordSpec &) {}, same, Outcome::kFallback},
        {"fixed pss on pkcs1", "MACBT", 1, [](RecordSpec &s) { s.padding = Padding::kPss; }, same, Outcome::kRefuse},
        {"variable pkcs1", "TMMI", 1, [](RecordSpec &) {}, same, Outcome::kRead},
        {"variable pss", "TMMI", 2, [](RecordSpec &s) { s.padding = Padding::kPss; }, same, Outcome::kRead},
        {"variable pkcs1 on pss", "TMMI", 2, [](RecordSpec &) {}, same, Outcome::kFallback},
        {"pss salt 20", "MACBT", 2,
         [](RecordSpec &s) {
             s.padding = Padding::kPss;
             s.pssSaltLen = 20;
         },
         same, Outcome::kRefuse},
        {"bytes after the random field", "MACBT", 2, [](RecordSpec &s) { s.padding = Padding::kPss; },
         [](Bytes b) {
             b.insert(b.end(), {0, 1, 2});
             return b;
         },
         Outcome::kRead},
        {"value byte flipped", "MACBT", 2, [](RecordSpec &s) { s.padding = Padding::kPss; }, flip(3), Outcome::kRefuse},
        {"signature byte flipped", "MACBT", 1, [](RecordSpec &) {}, flip(12 + 100), Outcome::kRefuse},
        {"random byte flipped", "TMMI", 2, [](RecordSpec &s) { s.padding = Padding::kPss; }, flip(530),
         Outcome::kRefuse},
        {"value prefix past the end", "TMMI", 2, [](RecordSpec &s) { s.valueLenOverride = 999; }, same,
         Outcome::kRefuse, Failure {FieldKind::kValue, "AnalysisOeminfoForTagValue: bad bufLen 534, tagValueLen 999"}},
        {"value prefix byte flipped", "TMMI", 2, [](RecordSpec &) {}, flip(0), Outcome::kRefuse,
         Failure {FieldKind::kSignature, "AnalysisOeminfoForVaribleKeySignData: bad keySignLen 512, bufLen 12"}},
        {"no signature", "MACBT", 1, [](RecordSpec &) {}, cut(12), Outcome::kRefuse,
         Failure {FieldKind::kValue, "AnalysisOeminfoForConstTarData: invalid tarValueLen 12 or bufLen 12"}},
        {"signature cut short", "MACBT", 1, [](RecordSpec &) {}, cut(300), Outcome::kRefuse,
         Failure {FieldKind::kSignature, "AnalysisOeminfoForConstKeySignData: invalid keySignLen 512 or bufLen 300"}},
        {"nothing after the signature", "MACBT", 1, [](RecordSpec &) {}, cut(524), Outcome::kRefuse,
         Failure {FieldKind::kSignature, "AnalysisOeminfoForConstKeySignData: invalid keySignLen 512 or bufLen 524"}},
        {"random prefix too long", "MACBT", 1, [](RecordSpec &s) { s.randomLenOverride = 9; }, same, Outcome::kRefuse,
         Failure {FieldKind::kRandom, "AnalysisOeminfoForTagValue: bad bufLen 10, tagValueLen 9"}},
        {"random of one byte at the end", "MACBT", 1, [](RecordSpec &s) { s.random = ToBytes("x"); }, same,
         Outcome::kRefuse, Failure {FieldKind::kRandom, "ChangeStringToUnsignedIntValue: bad bufLen 3"}},
        {"random prefix 0", "TMMI", 1, [](RecordSpec &s) { s.randomLenOverride = 0; }, same, Outcome::kRefuse,
         Failure {FieldKind::kRandom, "CheckDigitalStringValid: bad buf[0] value 0"}},
        {"value prefix of four digits", "TMMI", 1, [](RecordSpec &s) { s.valueLenOverride = 1000; }, same,
         Outcome::kRefuse, Failure {FieldKind::kValue, "ChangeStringToUnsignedIntValue: bad validTagNum 4"}},
        {"value prefix one too long", "TMMI", 1, [](RecordSpec &s) { s.valueLenOverride = 5; }, same, Outcome::kRefuse,
         Failure {FieldKind::kSignature, "AnalysisOeminfoForVaribleKeySignData: bad keySignLen 512, bufLen 12"}},
        {"signature prefix 511", "TMMI", 1, [](RecordSpec &s) { s.signatureLenOverride = 511; }, same, Outcome::kRefuse,
         Failure {FieldKind::kSignature, "AnalysisOeminfoForVaribleKeySignData: bad keySignLen 512, bufLen 511"}},
        {"signature prefix not digits", "TMMI", 1, [](RecordSpec &) {},
         [](Bytes b) {
             b[7] = 'x';
             return b;
         },
         Outcome::kRefuse, Failure {FieldKind::kSignature, "CheckDigitalStringValid: i 1 and bad buf[i] 120"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device_.SetVersion(c.version);
        const FacSignDataItem &row = Row(c.tag);
        RecordSpec spec {c.tag, ToBytes(std::strcmp(c.tag, "MACBT") == 0 ? "0123456789AB" : "PASS")};
        spec.layout = row.tarValueLen != 0 ? Layout::kConstant : Layout::kVariable;
        c.spec(spec);
        SignedRecord built = BuildRecord(TestKey::Shared(), TestHun(), spec);
        Bytes record = c.mutate(built.bytes);

        RecordInspection inspection = Inspect(row, record);
        ASSERT_TRUE(inspection.outcome.has_value());
        EXPECT_EQ(*inspection.outcome, c.outcome) << facdata::OutcomeName(*inspection.outcome);
        Store(row, record);
        Library library = Read(row);
        EXPECT_EQ(library.result == 0, c.outcome != Outcome::kRefuse);
        if (library.result == 0) {
            EXPECT_EQ(library.pkcs1Asked && std::strcmp(row.signType, kPss) == 0, c.outcome == Outcome::kFallback);
        }

        if (c.failure) {
            ASSERT_TRUE(inspection.cut.failure.has_value());
            EXPECT_EQ(inspection.cut.failure->field, c.failure->field);
            EXPECT_EQ(inspection.cut.failure->step + ": " + inspection.cut.failure->reason, c.failure->words);
            ASSERT_FALSE(library.lines.empty());
            EXPECT_EQ(library.lines.front(), "E FacSignedOperationRead: " + c.failure->words);
            EXPECT_FALSE(inspection.verdicts.has_value());
            continue;
        }
        ASSERT_TRUE(inspection.cut.Whole()) << inspection.cut.failure->reason;
        ASSERT_TRUE(inspection.verdicts.has_value());
        // The fields lie where the producer put them, and the rest is ignored.
        const zuvfactory::CutField *value = inspection.cut.Field(FieldKind::kValue);
        const zuvfactory::CutField *signature = inspection.cut.Field(FieldKind::kSignature);
        const zuvfactory::CutField *random = inspection.cut.Field(FieldKind::kRandom);
        ASSERT_TRUE(value && signature && random);
        EXPECT_EQ(value->data.offset, built.value.offset);
        EXPECT_EQ(value->data.size, built.value.size);
        EXPECT_EQ(signature->data.offset, built.signature.offset);
        EXPECT_EQ(random->data.offset, built.random.offset);
        EXPECT_EQ(random->data.size, built.random.size);
        EXPECT_EQ(value->prefix.has_value(), spec.layout == Layout::kVariable);
        EXPECT_EQ(random->digits, "8");
        EXPECT_EQ(inspection.cut.ignored.offset, built.bytes.size());
        EXPECT_EQ(inspection.cut.ignored.size, record.size() - built.bytes.size());
        // The signed string of the bytes as they are, parts back to back.
        Bytes stored(record.begin() + static_cast<long>(value->data.offset),
                     record.begin() + static_cast<long>(value->data.offset + value->data.size));
        Bytes storedRandom(record.begin() + static_cast<long>(random->data.offset),
                           record.begin() + static_cast<long>(random->data.offset + random->data.size));
        EXPECT_EQ(inspection.signedString, SignedString(c.tag, stored, TestHun(), storedRandom));
        ASSERT_EQ(inspection.parts.size(), 5u);
        EXPECT_EQ(inspection.parts[2].name, "hun");
        EXPECT_EQ(inspection.parts[2].span.offset, 11 + stored.size());
        EXPECT_EQ(inspection.parts[4].span.offset + inspection.parts[4].span.size, inspection.signedString.size());

        const facdata::Verdicts &v = *inspection.verdicts;
        bool intact = record == built.bytes || c.outcome != Outcome::kRefuse;
        EXPECT_EQ(v.pss, intact && spec.padding == Padding::kPss && spec.pssSaltLen == 32);
        EXPECT_EQ(v.pkcs1, intact && spec.padding == Padding::kPkcs1);
        EXPECT_EQ(v.otherSaltLen.has_value(), spec.pssSaltLen != 32);
        if (c.outcome != Outcome::kRefuse) {
            EXPECT_EQ(facdata::BrokenPart(inspection), "");
        }
    }
}

// Records damaged at random places: wherever the reader stops, the cut stops with the
// same words, and a record the cut takes whole is refused, if at all, by the signature check.
TEST_F(InspectTest, DamagedRecordsStopWhereTheReaderStops)
{
    device_.SetVersion(2);
    std::mt19937 random(15);
    for (const char *tag : {"MACBT", "TMMI"}) {
        const FacSignDataItem &row = Row(tag);
        RecordSpec spec {tag, ToBytes(std::strcmp(tag, "MACBT") == 0 ? "0123456789AB" : "PASS")};
        spec.padding = Padding::kPss;
        spec.layout = row.tarValueLen != 0 ? Layout::kConstant : Layout::kVariable;
        Bytes built = BuildRecord(TestKey::Shared(), TestHun(), spec).bytes;
        const size_t prefixes[] = {0, 1, 2, 6, 7, 8, 9, 10, 522, 523, 524, 525, 526};
        for (int round = 0; round < 150; ++round) {
            Bytes record = built;
            size_t at = prefixes[random() % std::size(prefixes)];
            const uint8_t bytes[] = {0, '0', '1', '5', '9', 'x', 0xFF};
            record[at] = bytes[random() % std::size(bytes)];
            if (random() % 3 == 0) record.resize(random() % (record.size() + 1));
            SCOPED_TRACE(std::string(tag) + " at " + std::to_string(at) + ", size " + std::to_string(record.size()));
            RecordInspection inspection = Inspect(row, record);
            Store(row, record);
            Library library = Read(row);
            if (record.empty()) continue;  // an empty item is absent to the reader
            if (inspection.cut.failure) {
                EXPECT_NE(library.result, 0);
                ASSERT_FALSE(library.lines.empty());
                EXPECT_EQ(library.lines.front(), "E FacSignedOperationRead: " + inspection.cut.failure->step + ": " +
                                                     inspection.cut.failure->reason);
            } else {
                EXPECT_EQ(library.result == 0, inspection.outcome != Outcome::kRefuse);
                for (const std::string &line : library.lines)
                    EXPECT_EQ(line.find("FacSignedOperationRead"), std::string::npos) << line;
            }
        }
    }
}

TEST_F(InspectTest, BrokenPartNamesWhatChanged)
{
    device_.SetVersion(2);
    const FacSignDataItem &row = Row("MACBT");
    RecordSpec spec {"MACBT", ToBytes("0123456789AB")};
    spec.padding = Padding::kPss;
    Bytes record = BuildRecord(TestKey::Shared(), TestHun(), spec).bytes;
    RecordSpec salted = spec;
    salted.pssSaltLen = 0;
    Bytes notHex = record;
    notHex[12 + 7] = 'g';
    const struct {
        Bytes record;
        std::string says;
    } cases[] = {
        {Flipped(record, 0), "the signed bytes: the signature is intact"},
        {Flipped(record, record.size() - 1), "the signed bytes: the signature is intact"},
        {OtherDigit(record, 12 + 200), "the signature field: it does not open with this key"},
        {notHex, "the signature field: character 7 is not a hex digit"},
        {BuildRecord(TestKey::Shared(), TestHun(), salted).bytes, "the PSS salt: 0 bytes"},
        {Bytes(record.begin(), record.begin() + 527), "the random field at offset 524: bad bufLen 3"},
    };
    for (const auto &c : cases) {
        std::string broken = facdata::BrokenPart(Inspect(row, c.record));
        EXPECT_EQ(broken.rfind(c.says, 0), 0u) << broken;
    }
    // Signed with another device's hun: intact, over other bytes.
    Bytes otherHun(32, 0x55);
    Bytes foreign = BuildRecord(TestKey::Shared(), otherHun, spec).bytes;
    EXPECT_EQ(facdata::BrokenPart(Inspect(row, foreign)).rfind("the signed bytes", 0), 0u);
    RecordChecker stranger(TestKey::Other().PublicPem(), TestHun());
    RecordInspection byStranger = facdata::InspectRecord(row, true, record, &stranger, facdata::Catalogue());
    EXPECT_EQ(byStranger.verdicts->form, facdata::SignatureForm::kUnopenable);
}

// A MACBT2 record copied to MACBT's item with "2" moved into its random field signs the
// same bytes: the library reads it as MACBT, and only the inspection can tell.
TEST_F(InspectTest, ARecordOfALongerTagIsNamed)
{
    device_.SetVersion(2);
    RecordSpec spec {"MACBT2", ToBytes("0123456789B0")};
    spec.padding = Padding::kPss;
    spec.random = ToBytes("rnd");
    SignedRecord genuine = BuildRecord(TestKey::Shared(), TestHun(), spec);
    RecordInspection original = Inspect(Row("MACBT2"), genuine.bytes);
    ASSERT_EQ(original.alsoValidAs.size(), 1u);
    EXPECT_EQ(original.alsoValidAs[0].rfind("MACBT (", 0), 0u) << original.alsoValidAs[0];
    EXPECT_NE(original.alsoValidAs[0].find("expected: a record of the longer tag always reads under the shorter one"),
              std::string::npos)
        << "every MACBT2 record reads as MACBT: " << original.alsoValidAs[0];

    Bytes copied(genuine.bytes.begin(), genuine.bytes.begin() + 12 + 512);
    Bytes recut = PrefixedField(ToBytes("2rnd"));
    copied.insert(copied.end(), recut.begin(), recut.end());
    Store(Row("MACBT"), copied);
    EXPECT_EQ(Read(Row("MACBT")).result, 0) << "the library cannot tell";
    RecordInspection moved = Inspect(Row("MACBT"), copied);
    EXPECT_EQ(moved.outcome, Outcome::kRead);
    ASSERT_EQ(moved.alsoValidAs.size(), 1u);
    EXPECT_EQ(moved.alsoValidAs[0].rfind("MACBT2 (", 0), 0u) << moved.alsoValidAs[0];
    EXPECT_EQ(moved.alsoValidAs[0].find("expected"), std::string::npos) << "a MACBT record that reads as MACBT2 is not";

    // A MACBT record whose random field merely starts with "2" but was signed as MACBT
    // is named too: the bytes are the same either way.
    RecordSpec own {"MACBT", ToBytes("0123456789AB")};
    own.padding = Padding::kPss;
    own.random = ToBytes("xyz");
    EXPECT_TRUE(Inspect(Row("MACBT"), BuildRecord(TestKey::Shared(), TestHun(), own).bytes).alsoValidAs.empty());
}

// CMEI and CTEI share item 25: the other's intact record is not a broken one, but one
// that is tampered with still is.
TEST_F(InspectTest, AnIntactRecordOfTheSharerIsNotBroken)
{
    for (const char *version : {"1", "2"}) {
        SCOPED_TRACE(version);
        device_.SetVersion(version[0] - '0');
        bool pss = version[0] == '2';
        RecordSpec spec {"CTEI", ToBytes("abcXYZ012345678")};
        spec.padding = pss ? Padding::kPss : Padding::kPkcs1;
        spec.random = ToBytes("rnd");
        SignedRecord ctei = BuildRecord(TestKey::Shared(), TestHun(), spec);
        RecordInspection held = Inspect(Row("CMEI"), ctei.bytes);
        EXPECT_EQ(held.outcome, Outcome::kRefuse);
        EXPECT_EQ(held.heldBy, "CTEI");
        EXPECT_EQ(facdata::BrokenPart(held), "");
        RecordInspection tampered = Inspect(Row("CMEI"), Flipped(ctei.bytes, 3));
        EXPECT_EQ(tampered.heldBy, "");
        EXPECT_NE(facdata::BrokenPart(tampered), "");
        EXPECT_EQ(Inspect(Row("CTEI"), ctei.bytes).heldBy, "") << "read under its own tag";
    }
}

TEST_F(InspectTest, ContainersCutAsTheLibraryParsesThem)
{
    using zuvfactory::Container;
    Bytes word = ToBytes("MMIAUTOV1");
    Bytes plain = ToBytes("123456789");
    Bytes sig(256, 0x5A);
    Bytes good = Container({{1, word}, {2, plain}, {3, sig}});
    Bytes extra = Container({{1, word}, {2, plain}, {3, sig}}, 9 + 9 + 9 + 256 + 1);
    extra.push_back(0);
    Bytes lastEmpty = Container({{1, word}, {2, plain}, {3, {}}});
    Bytes pastEnd = Container({{1, word}, {2, plain}, {3, sig}});
    pastEnd[10 + 9 + 9] = 0xFF;  // element 3 claims more than remains
    const struct {
        const char *name;
        Bytes container;
        const char *step;  // the parser's failing step, or none
    } cases[] = {
        {"good", good, nullptr},
        {"order 2 1 3", Container({{2, plain}, {1, word}, {3, sig}}), "CheckTlvTypeValid"},
        {"extra byte", extra, "ParseEachTlvType"},
        {"empty third element", lastEmpty, "ParseTlvInfoForLen"},
        {"length past the end", pastEnd, "ParseTlvInfoForInfo"},
        {"head 0xFE", Flipped(good, 0), "CheckTlvHeadInfo"},
        {"body length one more", Container({{1, word}, {2, plain}, {3, sig}}, 284), "CheckTlvHeadInfo"},
        {"two bytes", Bytes {0xFD, 0x00}, "CheckTlvHeadInfo"},
        {"only a head and a type", Bytes {0xFD, 0x01, 0x00, 0x01}, "ParseTlvInfoForType"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        facdata::ContainerInspection inspection = facdata::InspectContainer(c.container);
        TlvItem items[3] {};
        DataBuff buff {const_cast<uint8_t *>(c.container.data()), static_cast<uint32_t>(c.container.size())};
        logs_.Take();
        int32_t result = ParseTlvInfoToArray(&buff, items, 3);
        std::vector<std::string> lines = logs_.Lines();
        EXPECT_EQ(result == 0, c.step == nullptr);
        EXPECT_EQ(!inspection.failure.has_value(), c.step == nullptr);
        if (c.step != nullptr) {
            ASSERT_TRUE(inspection.failure.has_value());
            EXPECT_EQ(inspection.failure->rfind(std::string(c.step) + ":", 0), 0u) << *inspection.failure;
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(lines.back().find(std::string(": ") + c.step + ": "), std::string::npos) << lines.back();
            continue;
        }
        ASSERT_EQ(inspection.elements.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const facdata::ContainerElement &e = inspection.elements[i];
            EXPECT_EQ(e.type, items[i].type);
            EXPECT_EQ(e.value.size(), uint16_t {items[i].len});  // a copy: the record is packed
            EXPECT_EQ(e.value, Bytes(items[i].info, items[i].info + items[i].len));
        }
        EXPECT_EQ(inspection.elements[2].valueOffset, 12u + 9 + 9);
        FreeBuffForTlvInfo(items, 3);
    }
}

}  // namespace
}  // namespace zuvtest
