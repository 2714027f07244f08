// The catalogue's tags as the tool knows them, beside what the library's catalogue says of
// them: the form a value takes (a MAC address, a customer MEI, ...) and the buffer the
// library's own reader of the tag is given. One row for each row of the library's
// catalogue, in its order; tags.cpp checks them against it when compiling.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace facdata {

enum class ValueForm {
    kAny,      // any text of the row's length, or of 1 to 999 bytes
    kMac,      // a network address: kMacDigits upper-case hex digits
    kCustMei,  // 15 letters or digits
    kDdc,      // 16 decimal digits
    kNal,      // the NAL number, stored as two hex digits a character
};

inline constexpr size_t kMacDigits = 12;

struct TagRow {
    std::string_view tag;
    ValueForm form;
    // The buffer the library's own reader of the tag takes (ReadBtAddress, ReadNalNumber,
    // ...): the fixed value's length, or for the NAL number room for the library's copy of
    // its text. 0: the library has no reader of its own; the signed-record reader serves.
    uint32_t readerLen;
};

inline constexpr std::array<TagRow, 20> kTagRows = {{
    {"MACBT", ValueForm::kMac, 12},   {"MACWLAN", ValueForm::kMac, 12},  {"SN", ValueForm::kAny, 16},
    {"UDID", ValueForm::kAny, 64},    {"TMMI", ValueForm::kAny, 0},      {"RUNTEST", ValueForm::kAny, 0},
    {"MSPES", ValueForm::kAny, 0},    {"BSN", ValueForm::kAny, 16},      {"CAMERA_SPEC", ValueForm::kAny, 0},
    {"RUNBTEST", ValueForm::kAny, 0}, {"LANMAC", ValueForm::kMac, 12},   {"NAL", ValueForm::kNal, 256},
    {"VBOARDID", ValueForm::kAny, 0}, {"CMEI", ValueForm::kCustMei, 0},  {"CTEI", ValueForm::kCustMei, 0},
    {"DDC", ValueForm::kDdc, 16},     {"MACWLAN2", ValueForm::kMac, 12}, {"MACSLE", ValueForm::kMac, 12},
    {"MACBT2", ValueForm::kMac, 12},  {"MACGT", ValueForm::kMac, 12},
}};

// The row of `tag`, or nullptr.
constexpr const TagRow *FindTag(std::string_view tag)
{
    for (const TagRow &row : kTagRows) {
        if (row.tag == tag) return &row;
    }
    return nullptr;
}

// The form of `tag`'s values; kAny for a tag outside the catalogue.
constexpr ValueForm FormOf(std::string_view tag)
{
    const TagRow *row = FindTag(tag);
    return row != nullptr ? row->form : ValueForm::kAny;
}

}  // namespace facdata
