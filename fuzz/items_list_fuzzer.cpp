// facdata's item lists and value rules, in process: a `--from` list goes through the
// tool's parser, batch check and value checks in the order provision applies them, and
// every verdict must match a plain reading of the list format and of each item's form.
// The first input byte picks the mode: even, the rest is a list; odd, the second byte
// picks a catalogue row and the rest is one value given for it.
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "facdata/catalogue_rules.h"
#include "facdata/items_file.h"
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
    std::string tag;
    std::string value;
};

struct Listed {
    std::vector<Line> items;
    size_t badLine = 0;   // the first line that is refused; 0: none
    bool tooLong = false; // refused for its length, else for its form
};

// A line ends at a line feed or at the end; the feed after the last line starts none.
Listed ReadList(std::string_view text)
{
    Listed listed;
    size_t number = 0;
    while (!text.empty()) {
        ++number;
        size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text = feed == std::string_view::npos ? std::string_view {} : text.substr(feed + 1);
        if (line.size() > kMaxLineLen) {
            listed.badLine = number;
            listed.tooLong = true;
            return listed;
        }
        if (number == 1 && line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
        std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == '#') continue;
        size_t eq = trimmed.find('=');
        std::string_view tag = eq == std::string_view::npos ? std::string_view {} : Trim(trimmed.substr(0, eq));
        if (tag.empty()) {
            listed.badLine = number;
            return listed;
        }
        listed.items.push_back({number, std::string(tag), std::string(Trim(trimmed.substr(eq + 1)))});
    }
    return listed;
}

bool AllOf(std::string_view value, bool (*ok)(char))
{
    for (char c : value) {
        if (!ok(c)) return false;
    }
    return true;
}

bool UpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }
bool Digit(char c) { return c >= '0' && c <= '9'; }
bool Alnum(char c) { return Digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool NalChar(char c) { return Alnum(c) || c == ',' || c == '-'; }

// Each item's form, written from the catalogue listing: a length (0: 1 to 999 bytes,
// -1: 1 to 64 characters) and the characters allowed (null: any byte).
struct Form {
    const char *tag;
    int length;
    bool (*allowed)(char);
};

constexpr Form kForms[] = {
    {"MACBT", 12, UpperHex},   {"MACWLAN", 12, UpperHex},  {"SN", 16, nullptr},       {"UDID", 64, nullptr},
    {"TMMI", 0, nullptr},      {"RUNTEST", 4, nullptr},    {"MSPES", 0, nullptr},     {"BSN", 16, nullptr},
    {"CAMERA_SPEC", 0, nullptr}, {"RUNBTEST", 4, nullptr}, {"LANMAC", 12, UpperHex},  {"NAL", -1, NalChar},
    {"VBOARDID", 5, nullptr},  {"CMEI", 15, Alnum},        {"CTEI", 15, Alnum},       {"DDC", 16, Digit},
    {"MACWLAN2", 12, UpperHex}, {"MACSLE", 12, UpperHex},  {"MACBT2", 12, UpperHex},  {"MACGT", 12, UpperHex},
};

const Form *FormOf(std::string_view tag)
{
    for (const Form &form : kForms) {
        if (tag == form.tag) return &form;
    }
    return nullptr;
}

bool Meets(const Form &form, std::string_view value)
{
    size_t most = form.length < 0 ? 64 : form.length == 0 ? 999 : static_cast<size_t>(form.length);
    size_t least = form.length > 0 ? most : 1;
    return value.size() >= least && value.size() <= most && (form.allowed == nullptr || AllOf(value, form.allowed));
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
        Require(stored.size() == 2 * value.size() && AllOf(std::string_view(reinterpret_cast<const char *>(stored.data()), stored.size()),
                                                        [](char c) { return UpperHex(c) || (c >= 'a' && c <= 'f'); }),
                "a NAL number is stored as two hex digits a character");
    } else {
        Require(stored == facdata::Bytes(value.begin(), value.end()), "other values are stored as given");
    }
}

void CheckList(const facdata::Rows &rows, const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    Listed expected = ReadList(text);
    std::istringstream in(text);
    std::vector<facdata::GivenItem> items;
    std::string refusal;
    try {
        items = facdata::ParseItems(in, std::string(kSource));
    } catch (const facdata::UsageError &e) {
        refusal = e.message;
    }
    Require(refusal.empty() == (expected.badLine == 0), "a list is refused exactly when a line is bad");
    if (!refusal.empty()) {
        std::string where = std::string(kSource) + ":" + std::to_string(expected.badLine) + ": ";
        Require(refusal.rfind(where, 0) == 0, "a refusal names the first bad line");
        std::string reason = expected.tooLong ? "the line is longer than 4096 bytes" : "a line is TAG = VALUE, not ";
        Require(refusal.compare(where.size(), reason.size(), reason) == 0, "the refusal's reason");
        RequireShown(refusal);
        return;
    }
    Require(items.size() == expected.items.size(), "every item line is an item");
    for (size_t i = 0; i < items.size(); ++i) {
        Require(items[i].tag == expected.items[i].tag && items[i].value == expected.items[i].value, "tag and value");
        Require(items[i].origin == std::string(kSource) + ":" + std::to_string(expected.items[i].number), "origin");
    }

    // The batch: an unknown tag first, then a tag given twice or both tags of item 25.
    std::string expectedBatch;
    for (const Line &line : expected.items) {
        if (FormOf(line.tag) == nullptr) {
            expectedBatch = "no catalogue item has the tag";
            break;
        }
    }
    for (size_t i = 0; expectedBatch.empty() && i < expected.items.size(); ++i) {
        for (size_t j = 0; expectedBatch.empty() && j < i; ++j) {
            const std::string &a = expected.items[i].tag;
            const std::string &b = expected.items[j].tag;
            if (a == b) expectedBatch = a + " is given twice";
            bool cmeiPair = (a == "CMEI" && b == "CTEI") || (a == "CTEI" && b == "CMEI");
            if (cmeiPair) expectedBatch = "are stored in the same OEM-info item 25";
        }
    }
    std::string batchRefusal;
    try {
        facdata::CheckBatch(rows, items);
    } catch (const facdata::UsageError &e) {
        batchRefusal = e.message;
    }
    Require(batchRefusal.empty() == expectedBatch.empty(), "a batch is refused exactly when it clashes");
    if (!batchRefusal.empty()) {
        Require(batchRefusal.find(expectedBatch) != std::string::npos, "the batch refusal's reason");
        RequireShown(batchRefusal);
        return;
    }
    for (const facdata::GivenItem &item : items) {
        const FacSignDataItem &row = facdata::RowOf(rows, item.tag);
        Require(ValueVerdict(row, item.value).has_value() != Meets(*FormOf(item.tag), item.value),
                "a listed value is accepted exactly when it meets its form");
    }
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
