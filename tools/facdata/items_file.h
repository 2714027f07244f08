// Lists of items to provision, one "TAG = VALUE" a line.
#pragma once

#include <istream>
#include <string>
#include <vector>

#include "catalogue_rules.h"

namespace facdata {

// Blank lines and lines starting with '#' are skipped; blanks around the tag, the '='
// and the value are trimmed; a byte-order mark at the start is skipped. Every error is a
// UsageError that names `source` and the line number; a bad line is echoed cut short.
std::vector<GivenItem> ParseItems(std::istream &in, const std::string &source);

// A piece of untrusted text as an error message shows it: at most a short prefix, with
// the full length when it was cut.
std::string Echoed(std::string_view text);

}  // namespace facdata
