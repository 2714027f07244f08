#include "facdata/common/errors.h"
#include "facdata/rules/catalogue_rules.h"

#include <array>
#include <cstring>
#include <string_view>

#include "facdata/rules/items_file.h"
#include "facdata/rules/tags.h"
#include "factory/record_format.h"

namespace facdata {
namespace {

using zuvfactory::kMaxFieldLen;
// The NAL reader decodes at most 128 stored hex digits, so 64 characters.
constexpr size_t kMaxNalChars = 64;

struct FormText {
    ValueForm form;
    std::string_view text;
};

// The forms the rows' validators check, in words.
constexpr std::array<FormText, 3> kForms = {{
    {ValueForm::kMac, "12 upper-case hex digits (0-9, A-F)"},
    {ValueForm::kCustMei, "15 letters or digits (0-9, A-Z, a-z)"},
    {ValueForm::kDdc, "16 decimal digits"},
}};

bool IsNal(const FacSignDataItem &row)
{
    return FormOf(row.funcTag) == ValueForm::kNal;
}

bool IsNalCharacter(char c)
{
    return (c >= '0' && c <= '9') || c == ',' || c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string Plural(size_t n, const char *one)
{
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

}  // namespace

Rows Catalogue()
{
    FacSignDataTblInfo info {};
    if (GetFacSignDataTblInfo(&info) != 0) throw Failure {"the library has no catalogue"};
    std::vector<const FacSignDataItem *> rows;
    for (uint32_t i = 0; i < info.tblLen; ++i) rows.push_back(&info.tblPtr[i]);
    return rows;
}

const FacSignDataItem &RowOf(const std::string &tag)
{
    return RowOf(Catalogue(), tag);
}

const FacSignDataItem &RowOf(const Rows &rows, const std::string &tag)
{
    for (const FacSignDataItem *row : rows) {
        if (tag == row->funcTag) return *row;
    }
    // Shown cut short and with control bytes masked: the tag may come from any file.
    throw UsageError {"no catalogue item has the tag " + Echoed(tag) + " (facdata catalogue lists them)"};
}

Padding DeviceScheme()
{
    return DeviceScheme(Catalogue());
}

Padding DeviceScheme(const Rows &rows)
{
    return std::strcmp(rows.front()->signType, "RSA2048_SHA256_PSS") == 0 ? Padding::kPss : Padding::kPkcs1;
}

std::string RuleText(const FacSignDataItem &row)
{
    if (IsNal(row)) return "1 to " + std::to_string(kMaxNalChars) + " characters: digits, letters, ',' and '-'";
    for (const FormText &form : kForms) {
        if (form.form == FormOf(row.funcTag)) return std::string(form.text);
    }
    if (row.originalDataCheck != nullptr) return "the form of its validator";
    if (row.tarValueLen != 0) return "exactly " + Plural(row.tarValueLen, "byte");
    return "1 to " + std::to_string(kMaxFieldLen) + " bytes";
}

const char *LayoutName(const FacSignDataItem &row)
{
    return row.tarValueLen != 0 ? "fixed" : "variable";
}

Bytes StoredValue(const FacSignDataItem &row, const std::string &given)
{
    if (!IsNal(row)) return Bytes(given.begin(), given.end());
    std::string hex = HexOf(Bytes(given.begin(), given.end()));
    return Bytes(hex.begin(), hex.end());
}

void CheckValue(const FacSignDataItem &row, const std::string &given)
{
    std::string refusal = std::string(row.funcTag) + " takes " + RuleText(row) + "; ";
    if (IsNal(row)) {
        if (given.empty() || given.size() > kMaxNalChars)
            throw Failure {refusal + "this value has " + Plural(given.size(), "character")};
        for (size_t i = 0; i < given.size(); ++i) {
            if (!IsNalCharacter(given[i]))
                throw Failure {refusal + "character " + std::to_string(i + 1) + " is not one of them"};
        }
        return;
    }
    if (row.tarValueLen != 0 && given.size() != row.tarValueLen) {
        throw Failure {refusal + "this value has " + Plural(given.size(), "byte")};
    }
    if (given.empty() || given.size() > kMaxFieldLen)
        throw Failure {refusal + "this value has " + Plural(given.size(), "byte")};
    for (size_t i = 0; i < given.size(); ++i) {
        auto byte = static_cast<unsigned char>(given[i]);
        if (byte < 0x20 || byte == 0x7F) {
            static constexpr char kDigits[] = "0123456789abcdef";
            throw Failure {refusal + "byte " + std::to_string(i + 1) + " is 0x" + kDigits[byte >> 4] +
                           kDigits[byte & 15] + ", a control byte, which no item's value holds"};
        }
    }
    if (row.originalDataCheck != nullptr &&
        row.originalDataCheck(given.data(), static_cast<uint32_t>(given.size())) != 0) {
        throw Failure {refusal + "this value has other characters"};
    }
}

bool TakesAnyText(const FacSignDataItem &row)
{
    return !IsNal(row) && row.originalDataCheck == nullptr;
}

bool SharesItem(const FacSignDataItem &a, const FacSignDataItem &b)
{
    return &a != &b && a.mainId == b.mainId && a.subId == b.subId;
}

std::vector<const FacSignDataItem *> Sharers(const FacSignDataItem &row)
{
    std::vector<const FacSignDataItem *> sharers;
    for (const FacSignDataItem *other : Catalogue()) {
        if (SharesItem(row, *other)) sharers.push_back(other);
    }
    return sharers;
}

void CheckItems(const std::vector<GivenItem> &items)
{
    CheckItems(Catalogue(), items);
}

void CheckItems(const Rows &rows, const std::vector<GivenItem> &items)
{
    std::vector<std::string> faults;
    bool usage = true;
    auto fault = [&](const GivenItem &item, const std::string &what, bool ofArguments) {
        faults.push_back(item.origin + ": " + what);
        usage = usage && ofArguments && !item.listed;
    };
    std::vector<const FacSignDataItem *> given(items.size(), nullptr);
    for (size_t i = 0; i < items.size(); ++i) {
        const GivenItem &item = items[i];
        if (!item.problem.empty()) {
            fault(item, item.problem, false);
            continue;
        }
        try {
            given[i] = &RowOf(rows, item.tag);
        } catch (const UsageError &e) {
            fault(item, e.message, true);
            continue;
        }
        const FacSignDataItem &a = *given[i];
        bool clash = false;
        for (size_t j = 0; j < i && !clash; ++j) {
            if (given[j] == nullptr) continue;
            // The fault is named at this item's place; the other place is named once, here.
            if (given[j] == &a) {
                fault(item, item.tag + " is given twice (first at " + items[j].origin + ")", true);
                clash = true;
            } else if (SharesItem(a, *given[j])) {
                fault(item,
                      item.tag + " is stored in OEM-info item " + std::to_string(a.mainId) + " with " + items[j].tag +
                          " (" + items[j].origin + "): provision one of them",
                      true);
                clash = true;
            }
        }
        if (clash) continue;
        try {
            CheckValue(a, item.value);
        } catch (const Failure &e) {
            fault(item, e.message, false);
            continue;
        }
        if (item.note && TakesAnyText(a)) {
            fault(item,
                  item.tag + " takes " + RuleText(a) +
                      ", which may hold '#', so a '# note' after its value is refused: "
                      "put the note on a line of its own",
                  false);
        }
    }
    if (faults.empty()) return;
    if (usage) throw Listed<UsageError>(std::move(faults));
    throw Listed<Failure>(std::move(faults));
}

}  // namespace facdata
