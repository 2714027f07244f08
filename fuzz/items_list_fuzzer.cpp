// facdata's item lists and value rules, in process: a `--from` list goes through the
// tool's parser and its check of the whole batch, and every fault named (each line's, in
// line order) must match a plain reading of the list format and of each item's form.
// The first input byte picks the mode: even, the rest is a list; odd, the second byte
// picks a catalogue row and the rest is one value given for it.
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "facdata/common/errors.h"
#include "facdata/rules/catalogue_rules.h"
#include "facdata/rules/items_file.h"
#include "fuzz_device.h"

namespace {

using zuvfuzz::Require;

constexpr size_t kMaxLineLen = 4096;
constexpr std::string_view kSource = "fuzz";

std::string_view Trim(std::string_view text)
{
    size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) return {};
    return text.substr(start, text.find_last_not_of(" \t\r") - start + 1);
}

struct Line {
    size_t number;
    std::string tag;  // empty: a bad line
    std::string value;
    bool note = false;
    bool tooLong = false;  // a bad line refused for its length, else for its form
};

// A line ends at a line feed or at the end; the feed after the last line starts none. A
// bad line is kept in its place, so that every fault is expected in line order.
std::vector<Line> ReadList(std::string_view text)
{
    std::vector<Line> lines;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text = feed == std::string_view::npos ? std::string_view {} : text.substr(feed + 1);
        if (line.size() > kMaxLineLen) {
            lines.push_back({number, "", "", false, true});
            continue;
        }
        if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        size_t eq = trimmed.find('=');
        std::string_view tag = eq == std::string_view::npos ? std::string_view {} : Trim(trimmed.substr(0, eq));
        if (tag.empty()) {
            lines.push_back({number, "", "", false, false});
            continue;
        }
        // A note: a '#' with a blank before it, after the '='.
        std::string_view rest = trimmed.substr(eq + 1);
        size_t note = std::string_view::npos;
        for (size_t i = 1; i < rest.size() && note == std::string_view::npos; ++i) {
            if (rest[i] == '#' && (rest[i - 1] == ' ' || rest[i - 1] == '\t')) note = i;
        }
        lines.push_back(
            {number, std::string(tag), std::string(Trim(rest.substr(0, note))), note != std::string_view::npos});
    }
    return lines;
}

bool AllOf(std::string_view value, bool (*ok)(char))
{
    for (char c : value) {
        if (!ok(c)) return false;
    }
    return true;
}

bool UpperHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}
bool Digit(char c)
{
    return c >= '0' && c <= '9';
}
bool Alnum(char c)
{
    return Digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool NalChar(char c)
{
    return Alnum(c) || c == ',' || c == '-';
}

// Each item's form, written from the catalogue listing: a length (0: 1 to 999 bytes,
// -1: 1 to 64 characters) and the characters allowed (null: any byte but a control byte,
// '#' included).
struct Form {
    const char *tag;
    int length;
    bool (*allowed)(char);
};

constexpr Form kForms[] = {
    {"MACBT", 12, UpperHex},     {"MACWLAN", 12, UpperHex}, {"SN", 16, nullptr},      {"UDID", 64, nullptr},
    {"TMMI", 0, nullptr},        {"RUNTEST", 4, nullptr},   {"MSPES", 0, nullptr},    {"BSN", 16, nullptr},
    {"CAMERA_SPEC", 0, nullptr}, {"RUNBTEST", 4, nullptr},  {"LANMAC", 12, UpperHex}, {"NAL", -1, NalChar},
    {"VBOARDID", 5, nullptr},    {"CMEI", 15, Alnum},       {"CTEI", 15, Alnum},      {"DDC", 16, Digit},
    {"MACWLAN2", 12, UpperHex},  {"MACSLE", 12, UpperHex},  {"MACBT2", 12, UpperHex}, {"MACGT", 12, UpperHex},
};

const Form *FormOf(std::string_view tag)
{
    for (const Form &form : kForms) {
        if (tag == form.tag) return &form;
    }
    return nullptr;
}

bool NotControl(char c)
{
    return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
}

bool Meets(const Form &form, std::string_view value)
{
    size_t most = form.length < 0 ? 64 : form.length == 0 ? 999 : static_cast<size_t>(form.length);
    size_t least = form.length > 0 ? most : 1;
    return value.size() >= least && value.size() <= most &&
           AllOf(value, form.allowed != nullptr ? form.allowed : NotControl);
}

// Error texts reach terminals and logs: printable, short, one line.
void RequireShown(const std::string &message)
{
    Require(!message.empty() && message.size() < 300, "an error message is short");
    for (char c : message) Require(c >= 0x20 && c < 0x7F, "an error message is printable");
}

// What the tool says of one value: nothing when accepted.
std::optional<std::string> ValueVerdict(const FacSignDataItem &row, const std::string &value)
{
    try {
        facdata::CheckValue(row, value);
    } catch (const facdata::Failure &e) {
        return e.message;
    }
    return std::nullopt;
}

void CheckOneValue(const facdata::Rows &rows, const uint8_t *data, size_t size)
{
    if (size < 1) return;
    const FacSignDataItem &row = *rows[data[0] % rows.size()];
    std::string value(reinterpret_cast<const char *>(data + 1), size - 1);
    const Form *form = FormOf(row.funcTag);
    Require(form != nullptr, "every catalogue row has a known form");
    std::optional<std::string> verdict = ValueVerdict(row, value);
    Require(verdict.has_value() != Meets(*form, value), "a value is accepted exactly when it meets its form");
    if (verdict) {
        Require(verdict->rfind(std::string(row.funcTag) + " takes ", 0) == 0, "a refusal names the item");
        RequireShown(*verdict);
        return;
    }
    facdata::Bytes stored = facdata::StoredValue(row, value);
    if (form->length == -1) {
        Require(stored.size() == 2 * value.size() &&
                    AllOf(std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()),
                          [](char c) { return UpperHex(c) || (c >= 'a' && c <= 'f'); }),
                "a NAL number is stored as two hex digits a character");
    } else {
        Require(stored == facdata::Bytes(value.begin(), value.end()), "other values are stored as given");
    }
}

// What the fault of a line must say after its place; empty for a sound line.
std::string ExpectedFault(const std::vector<Line> &lines, size_t i)
{
    const Line &line = lines[i];
    if (line.tag.empty()) return line.tooLong ? "the line is longer than 4096 bytes" : "a line is TAG = VALUE, not ";
    const Form *form = FormOf(line.tag);
    if (form == nullptr) return "no catalogue item has the tag ";
    for (size_t j = 0; j < i; ++j) {
        const std::string &other = lines[j].tag;
        if (FormOf(other) == nullptr) continue;
        if (other == line.tag) return line.tag + " is given twice";
        bool cmeiPair = (line.tag == "CMEI" && other == "CTEI") || (line.tag == "CTEI" && other == "CMEI");
        if (cmeiPair) return line.tag + " is stored in OEM-info item 25 with " + other + " (";
    }
    if (!Meets(*form, line.value)) return line.tag + " takes ";
    if (line.note && form->allowed == nullptr) return "which may hold '#'";
    return "";
}

void CheckList(const facdata::Rows &rows, const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<Line> expected = ReadList(text);
    std::istringstream in(text);
    std::vector<facdata::GivenItem> items = facdata::ParseItems(in, std::string(kSource));
    Require(items.size() == expected.size(), "every item line and every bad line is an item");
    for (size_t i = 0; i < items.size(); ++i) {
        Require(items[i].origin == std::string(kSource) + ":" + std::to_string(expected[i].number), "origin");
        Require(items[i].listed, "a listed item");
        if (expected[i].tag.empty()) {
            Require(!items[i].problem.empty(), "a bad line is marked");
            continue;
        }
        Require(items[i].problem.empty() && items[i].tag == expected[i].tag && items[i].value == expected[i].value &&
                    items[i].note == expected[i].note,
                "tag, value and note");
    }

    std::string refusal;
    try {
        facdata::CheckItems(rows, items);
    } catch (const facdata::UsageError &) {
        Require(false, "a list's faults are refusals of its contents, not usage errors");
    } catch (const facdata::Failure &e) {
        refusal = e.message;
    }
    std::vector<std::string> faults;
    for (size_t i = 0; i < expected.size(); ++i) {
        std::string fault = ExpectedFault(expected, i);
        if (!fault.empty())
            faults.push_back(std::string(kSource) + ":" + std::to_string(expected[i].number) + ": \x01" + fault);
    }
    Require(refusal.empty() == faults.empty(), "a list is refused exactly when a line is at fault");
    if (refusal.empty()) return;
    // One line a fault, in line order: its place first, then what it says.
    size_t at = 0;
    for (const std::string &fault : faults) {
        Require(at <= refusal.size(), "every fault is named");
        size_t end = std::min(refusal.find('\n', at), refusal.size());
        std::string line = refusal.substr(at, end - at);
        size_t split = fault.find('\x01');
        Require(line.rfind(fault.substr(0, split), 0) == 0, "a fault names its line, in line order");
        Require(line.find(fault.substr(split + 1), split) != std::string::npos, "the fault's reason");
        RequireShown(line);
        at = end + 1;
    }
    Require(at == refusal.size() + 1, "no fault beyond those expected");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zuvfuzz::Device({});  // quiet logs; the catalogue needs a security service
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 3 * kMaxLineLen) return 0;
    static const facdata::Rows rows = facdata::Catalogue();
    if (data[0] % 2 == 1) {
        CheckOneValue(rows, data + 1, size - 1);
    } else {
        CheckList(rows, data + 1, size - 1);
    }
    return 0;
}
