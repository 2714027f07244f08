#include "factory/record_layout.h"

#include "common/byte_reader.h"

// A second cutter of the stored record, beside the library's own (src/signed/record_reader.cpp),
// with the reader's log words copied as literals: a change to either must be made to both.
// InspectTest.PredictionsAgreeWithTheLibrarysReader and
// InspectTest.DamagedRecordsStopWhereTheReaderStops (tests/tools/inspect_test.cpp) are what
// tie them, comparing each cut and each refusal's words with the reader's log lines.

namespace zuvfactory {
namespace {

// A prefixed field is read only when this many bytes remain where it starts.
constexpr size_t kMinFieldLen = 4;
constexpr size_t kMaxDigits = 3;

struct Cutter {
    ByteView record;
    RecordCut cut;

    bool Fail(FieldKind field, std::string step, std::string reason, size_t offset)
    {
        cut.failure = CutFailure {field, std::move(step), std::move(reason), offset};
        return false;
    }

    // A bare field of `len` bytes at `offset`; the reader's size check is made by the caller.
    void Bare(FieldKind kind, size_t offset, size_t len)
    {
        cut.fields.push_back({kind, std::nullopt, {}, {offset, len}});
    }

    // A length-prefixed field at `offset`, with the checks of the device's field reader in
    // its order; `*end` receives the offset right after the field.
    bool Prefixed(FieldKind kind, size_t offset, size_t *end)
    {
        zuv::ByteReader reader(record.subspan(offset));
        size_t remaining = reader.Remaining();
        if (remaining < kMinFieldLen) {
            return Fail(kind, "ChangeStringToUnsignedIntValue", "bad bufLen " + std::to_string(remaining), offset);
        }
        zuv::ByteReader head;
        reader.TakeReader(kMinFieldLen, &head);
        std::span<const uint8_t> digits;
        // Without a NUL in the first four bytes the reader counts four digits.
        bool terminated = head.TakeUntilNul(&digits);
        size_t n = terminated ? digits.size() : kMinFieldLen;
        if (!terminated || n < 1 || n > kMaxDigits) {
            return Fail(kind, "ChangeStringToUnsignedIntValue", "bad validTagNum " + std::to_string(n), offset);
        }
        if (digits[0] == '0') return Fail(kind, "CheckDigitalStringValid", "bad buf[0] value 0", offset);
        size_t len = 0;
        for (size_t i = 0; i < n; ++i) {
            if (digits[i] < '0' || digits[i] > '9') {
                return Fail(kind, "CheckDigitalStringValid",
                            "i " + std::to_string(i) + " and bad buf[i] " + std::to_string(digits[i]), offset);
            }
            len = len * 10 + (digits[i] - '0');
        }
        size_t prefixLen = n + 1;
        zuv::ByteReader body(record.subspan(offset));
        std::span<const uint8_t> data;
        if (!body.Skip(prefixLen) || !body.Take(len, &data)) {
            return Fail(kind, "AnalysisOeminfoForTagValue",
                        "bad bufLen " + std::to_string(remaining) + ", tagValueLen " + std::to_string(len), offset);
        }
        cut.fields.push_back({kind, Span {offset, prefixLen}, std::string(digits.begin(), digits.end()),
                              Span {offset + prefixLen, len}});
        *end = offset + prefixLen + len;
        return true;
    }

    bool Constant(const RecordShape &shape, size_t *end)
    {
        size_t size = record.size();
        size_t valueLen = shape.valueLen;
        if (valueLen == 0 || valueLen >= size) {
            return Fail(FieldKind::kValue, "AnalysisOeminfoForConstTarData",
                        "invalid tarValueLen " + std::to_string(valueLen) + " or bufLen " + std::to_string(size), 0);
        }
        Bare(FieldKind::kValue, 0, valueLen);
        size_t signatureLen = shape.signatureLen;
        if (signatureLen == 0 || valueLen + signatureLen >= size) {
            return Fail(FieldKind::kSignature, "AnalysisOeminfoForConstKeySignData",
                        "invalid keySignLen " + std::to_string(signatureLen) + " or bufLen " + std::to_string(size),
                        valueLen);
        }
        Bare(FieldKind::kSignature, valueLen, signatureLen);
        *end = valueLen + signatureLen;
        return true;
    }

    bool Variable(const RecordShape &shape, size_t *end)
    {
        size_t at = 0;
        if (!Prefixed(FieldKind::kValue, 0, &at)) return false;
        size_t signatureAt = at;
        if (!Prefixed(FieldKind::kSignature, signatureAt, &at)) return false;
        size_t stated = cut.fields.back().data.size;
        if (stated != shape.signatureLen) {
            cut.fields.pop_back();
            return Fail(FieldKind::kSignature, "AnalysisOeminfoForVaribleKeySignData",
                        "bad keySignLen " + std::to_string(shape.signatureLen) + ", bufLen " + std::to_string(stated),
                        signatureAt);
        }
        *end = at;
        return true;
    }
};

}  // namespace

const char *FieldName(FieldKind kind)
{
    switch (kind) {
        case FieldKind::kValue: return "value";
        case FieldKind::kSignature: return "signature";
        case FieldKind::kRandom: return "random";
    }
    return "?";
}

const CutField *RecordCut::Field(FieldKind kind) const
{
    for (const CutField &field : fields) {
        if (field.kind == kind) return &field;
    }
    return nullptr;
}

RecordCut CutRecord(ByteView record, const RecordShape &shape)
{
    Cutter cutter {record, {}};
    size_t end = 0;
    bool whole = shape.valueLen != 0 ? cutter.Constant(shape, &end) : cutter.Variable(shape, &end);
    if (whole && shape.hasRandom) whole = cutter.Prefixed(FieldKind::kRandom, end, &end);
    if (whole) cutter.cut.ignored = Span {end, record.size() - end};
    return std::move(cutter.cut);
}

}  // namespace zuvfactory
