// The tool's tags against the library's catalogue, when compiling: the catalogue's rows
// (signed/catalogue.h) are constants, so a tag added, dropped, renamed or given another
// validator or length there stops this file until the tool's table says the same.
#include "facdata/rules/tags.h"

#include "signed/catalogue.h"
#include "signed/nal_reader.h"
#include "signed/validators.h"

namespace facdata {
namespace {

// Whether the row's validator checks the tag's form. Each form names the one validator
// it expects: the addresses of two different functions are no constant to compare (a
// sanitizer's build, for one, leaves that to the loader), equal ones and null are.
constexpr bool ValidatorChecks(const TagRow &tag, OriginalDataCheckFunc check)
{
    switch (tag.form) {
        case ValueForm::kMac:
            return check == (tag.tag == "MACSLE" ? &zuv::OriginalDataCheckForSle : &zuv::OriginalDataCheckForWlanBt);
        case ValueForm::kCustMei: return check == &zuv::OriginalDataCheckForCustMei;
        case ValueForm::kDdc: return check == &zuv::OriginalDataCheckForDeviceDigitalCode;
        case ValueForm::kAny:
        case ValueForm::kNal: return check == nullptr;
    }
    return false;
}

// Whether a reader's buffer is what the library's reader of the row takes: a fixed value
// fills it; the NAL reader copies its whole text buffer, and a zero after it.
constexpr bool ReaderFits(const TagRow &tag, const zuv::CatalogueRow &row)
{
    if (tag.readerLen == 0) return true;
    if (row.tarValueLen != 0) return tag.readerLen == row.tarValueLen;
    return tag.form == ValueForm::kNal && tag.readerLen >= zuv::kNalCacheLen;
}

constexpr bool SameAsCatalogue()
{
    if (kTagRows.size() != zuv::kCatalogue.size()) return false;
    for (size_t i = 0; i < kTagRows.size(); ++i) {
        const TagRow &tag = kTagRows[i];
        const zuv::CatalogueRow &row = zuv::kCatalogue[i];
        if (tag.tag != std::string_view(row.funcTag) || !ValidatorChecks(tag, row.check) || !ReaderFits(tag, row)) {
            return false;
        }
        if (tag.form == ValueForm::kMac && row.tarValueLen != kMacDigits) return false;
    }
    return true;
}

static_assert(SameAsCatalogue(), "the tool's tags (rules/tags.h) differ from the library's catalogue");

}  // namespace
}  // namespace facdata
