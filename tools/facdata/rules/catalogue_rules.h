// The catalogue as the factory side must respect it: the form of each item's value, and
// which items share one OEM-info item.
#pragma once

#include <string>
#include <vector>

#include "facdata/common/bytes.h"
#include "factory/signer.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {

using Rows = std::vector<const FacSignDataItem *>;

// The rows of the device's active catalogue (the library asks the security service for
// its version each time: a batch looks it up once).
Rows Catalogue();
// The row of a tag; UsageError for a tag the catalogue does not hold.
const FacSignDataItem &RowOf(const std::string &tag);
const FacSignDataItem &RowOf(const Rows &rows, const std::string &tag);
// A padding is PKCS#1 v1.5 or PSS (MGF1-SHA-256, 32-byte salt), the producer's name.
using zuvfactory::Padding;

// The padding the device's catalogue expects.
Padding DeviceScheme();
Padding DeviceScheme(const Rows &rows);

// The rule a value of the row must meet, in words: "12 upper-case hex digits",
// "exactly 16 bytes", "1 to 999 bytes".
std::string RuleText(const FacSignDataItem &row);
// "fixed" (value and signature back to back) or "variable" (length-prefixed fields).
const char *LayoutName(const FacSignDataItem &row);

// What is stored as the item's value for what the user gave: the NAL number is kept as
// two hex digits a character; every other value as it is.
Bytes StoredValue(const FacSignDataItem &row, const std::string &given);
// Throws Failure naming the item and the rule that the given value breaks. A control
// byte (below 0x20, or 0x7F) is refused in every item, named with its position: values
// are text, and no form holds one.
void CheckValue(const FacSignDataItem &row, const std::string &given);
// Whether the row's form holds any text, '#' included (no validator, not the NAL number).
bool TakesAnyText(const FacSignDataItem &row);

// Two different rows stored in one OEM-info item (CMEI and CTEI): only one can be held.
bool SharesItem(const FacSignDataItem &a, const FacSignDataItem &b);
// Rows of the catalogue other than `row` stored in the same item.
std::vector<const FacSignDataItem *> Sharers(const FacSignDataItem &row);

// One TAG VALUE of a batch and where it came from ("items.txt:3", "argument 1").
struct GivenItem {
    std::string tag;
    std::string value;
    std::string origin;
    bool listed = false;  // a line of a list: its faults refuse the list's contents
    bool note = false;    // a " # note" after the value was cut off
    std::string problem;  // a list line that is not an item, and why
};

// Checks a whole batch and throws when anything is wrong, naming every fault in the
// order given, one line each led by its origin: list lines that are not items, tags the
// catalogue does not hold, a tag given twice or two tags of one OEM-info item (naming
// both places), values that break their form, and a note after a value whose form could
// hold '#'. UsageError when every fault is a tag given as an argument (the command line
// is wrong), else Failure.
void CheckItems(const std::vector<GivenItem> &items);
void CheckItems(const Rows &rows, const std::vector<GivenItem> &items);

}  // namespace facdata
