// Lists of items to provision, one "TAG = VALUE" a line.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "facdata/rules/catalogue_rules.h"

namespace facdata {

// Blank lines and lines starting with '#' are skipped; blanks around the tag, the '='
// and the value are trimmed; a byte-order mark at the start is skipped; a '#' after a
// blank starts a note, cut off and marked on the item (whether it may is the item's
// form's to say: CheckItems). Each item is named by `source` and its line number. A line
// that is not an item (not TAG = VALUE, echoed cut short, or too long) becomes an item
// with its problem set, so that every bad line is shown at once; UsageError only when
// the input cannot be read.
std::vector<GivenItem> ParseItems(std::istream &in, const std::string &source);

// A piece of untrusted text as an error message shows it: at most a short prefix, with
// the full length when it was cut.
std::string Echoed(std::string_view text);

}  // namespace facdata
