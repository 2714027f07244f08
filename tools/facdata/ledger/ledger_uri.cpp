// The ledger's `where` as messages show it: a server URI's passwords hidden.
#include "facdata/ledger/database.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace facdata::ledger {
namespace {

// Turns each "%" followed by two hex digits into the byte they name, so "p%40ss" gives "p@ss". Any
// other "%" stays as it is, and so does "+".
std::string PercentDecoded(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast to unsigned char matters: isxdigit is undefined for the negative values a plain
        // char may hold.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Where the passwords of a server URI lie in it: [begin, end) of each, as given.
std::vector<std::pair<size_t, size_t>> PasswordSpans(std::string_view where)
{
    std::vector<std::pair<size_t, size_t>> spans;
    if (!IsServerUri(where)) return spans;
    // The find cannot fail here, since IsServerUri has matched a prefix ending in "://".
    size_t start = where.find("://") + 3;
    // The user part ends at the first '@' before any '/', as libpq reads it.
    size_t end = where.find_first_of("@/", start);
    if (end != std::string_view::npos && where[end] == '@') {
        size_t colon = where.find(':', start);
        // A colon past the "@" belongs to the port, as in "u@h:5432". The first colon starts the
        // password, so later ones are part of it.
        if (colon != std::string_view::npos && colon < end) spans.emplace_back(colon + 1, end);
    }
    size_t query = where.find('?', start);
    while (query != std::string_view::npos) {
        size_t at = query + 1;
        size_t next = where.find('&', at);
        std::string_view parameter = where.substr(at, next == std::string_view::npos ? next : next - at);
        // 9 is the length of "password=", so the span covers the value alone; it may be empty.
        if (parameter.starts_with("password=")) spans.emplace_back(at + 9, at + parameter.size());
        query = next;
    }
    return spans;
}

}  // namespace

bool IsServerUri(std::string_view where)
{
    // The match is case-sensitive. For anything else, such as a file path, PasswordSpans finds
    // nothing and ShownWhere returns the text unchanged.
    return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

std::string ShownWhere(const std::string &where)
{
    std::string shown = where;
    std::vector<std::pair<size_t, size_t>> spans = PasswordSpans(where);
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        shown.replace(span->first, span->second - span->first, "****");
    }
    return shown;
}

std::string Redacted(const std::string &text, const std::string &where)
{
    std::vector<std::string> secrets;
    for (const auto &[begin, end] : PasswordSpans(where)) {
        if (end == begin) continue;
        std::string given = where.substr(begin, end - begin);
        secrets.push_back(given);
        // A message may quote the password as the URI spells it or decoded, so both forms are
        // searched for.
        secrets.push_back(PercentDecoded(given));
    }
    std::string out = text;
    // The whole URI first, then what is left of its passwords in other forms.
    for (size_t at = out.find(where); !where.empty() && at != std::string::npos; at = out.find(where, at)) {
        std::string shown = ShownWhere(where);
        out.replace(at, where.size(), shown);
        // Steps over the inserted text. Without a password it equals `where`, and searching it
        // again would never end.
        at += shown.size();
    }
    // Longest first: with "abc" replaced before "abcd", the latter would leave "****d".
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &secret : secrets) {
        if (secret.empty()) continue;
        // Resumes after the four asterisks, so a password such as "*" cannot match its own
        // replacement forever.
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 4)) {
            out.replace(at, secret.size(), "****");
        }
    }
    return out;
}

bool HoldsPassword(const std::string &where)
{
    // An empty password, as in "u:@h", does not count, though ShownWhere still marks its place
    // with "****".
    for (const auto &[begin, end] : PasswordSpans(where)) {
        if (end > begin) return true;
    }
    return false;
}

std::string PasswordWarning(const std::string &where)
{
    if (!HoldsPassword(where)) return "";
    return "the ledger's URI holds a password, which other users may read in the process list or the "
           "environment: give it in a password file (PGPASSFILE, or passfile= in the URI) instead";
}

}  // namespace facdata::ledger
