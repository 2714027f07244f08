// The reading side of stored records: a record cut into its fields the way the device's
// reader cuts it, with every field's place, or the field where the reader stops and why,
// in the reader's own words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "factory/signed_records.h"

namespace zuvfactory {

// What a catalogue row says about its records.
struct RecordShape {
    uint32_t valueLen = 0;                     // the fixed value length; 0: the value is length-prefixed
    uint32_t signatureLen = kSignatureHexLen;  // the signature field, in bytes
    bool hasRandom = true;                     // a random field follows the signature
};

enum class FieldKind { kValue, kSignature, kRandom };
const char *FieldName(FieldKind kind);

struct CutField {
    FieldKind kind;
    std::optional<Span> prefix;  // the length prefix (digits and NUL) of a prefixed field
    std::string digits;          // the prefix's digits as written
    Span data;
};

// Where and why the reader stops.
struct CutFailure {
    FieldKind field;
    std::string step;    // the reader's step that refuses, as its log lines name it
    std::string reason;  // the reader's words, e.g. "bad validTagNum 4"
    size_t offset = 0;   // where the field starts in the record
};

struct RecordCut {
    std::vector<CutField> fields;  // the fields cut, in record order
    std::optional<CutFailure> failure;
    Span ignored;  // bytes after the last field, which the reader never looks at

    bool Whole() const { return !failure; }
    const CutField *Field(FieldKind kind) const;
};

RecordCut CutRecord(ByteView record, const RecordShape &shape);

}  // namespace zuvfactory
