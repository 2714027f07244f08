#include "facdata/common/errors.h"
#include "facdata/rules/items_file.h"

#include <limits>
#include <string_view>

namespace facdata {
namespace {

// Far beyond a tag, a blank and the longest value (999 bytes).
constexpr std::streamsize kMaxLineLen = 4096;
constexpr size_t kEchoLen = 60;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string_view Trimmed(std::string_view text)
{
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(start, end - start + 1);
}

}  // namespace

std::string Echoed(std::string_view text)
{
    std::string shown;
    for (char c : text.substr(0, kEchoLen)) {
        shown.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
    if (text.size() > kEchoLen) shown += "... (" + std::to_string(text.size()) + " bytes)";
    return "\"" + shown + "\"";
}

std::vector<GivenItem> ParseItems(std::istream &in, const std::string &source)
{
    std::vector<GivenItem> items;
    std::string buf(static_cast<size_t>(kMaxLineLen) + 1, '\0');
    for (size_t number = 1;; ++number) {
        in.getline(buf.data(), kMaxLineLen + 1);
        std::string where = source + ":" + std::to_string(number);
        if (in.fail() && !in.eof() && !in.bad()) {
            // A line longer than the buffer: the rest of it is skipped unread, and the
            // lines after it are still checked.
            items.push_back(
                {"", "", where, true, false, "the line is longer than " + std::to_string(kMaxLineLen) + " bytes"});
            in.clear();
            in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
            if (in.eof()) break;
            continue;
        }
        if (in.bad()) break;
        std::string_view line(buf.data(), static_cast<size_t>(in.gcount()) - (in.eof() ? 0 : 1));
        if (in.eof() && line.empty()) break;
        if (number == 1 && line.substr(0, kByteOrderMark.size()) == kByteOrderMark)
            line.remove_prefix(kByteOrderMark.size());
        std::string_view text = Trimmed(line);
        if (!text.empty() && text[0] != '#') {
            size_t eq = text.find('=');
            std::string_view tag = Trimmed(text.substr(0, eq));
            if (eq == std::string_view::npos || tag.empty()) {
                items.push_back({"", "", where, true, false, "a line is TAG = VALUE, not " + Echoed(text)});
            } else {
                std::string_view rest = text.substr(eq + 1);
                // A note starts at a '#' after a blank; a '#' right after '=' or inside a
                // word is part of the value.
                size_t note = rest.find_first_of('#', 1);
                while (note != std::string_view::npos && rest[note - 1] != ' ' && rest[note - 1] != '\t') {
                    note = rest.find('#', note + 1);
                }
                items.push_back({std::string(tag), std::string(Trimmed(rest.substr(0, note))), where, true,
                                 note != std::string_view::npos, ""});
            }
        }
        if (in.eof()) break;
    }
    if (in.bad()) throw UsageError {source + ": cannot be read"};
    return items;
}

}  // namespace facdata
