// The man page against the tool: every subcommand that facdata --help lists has its entry.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "facdata_run.h"

namespace zuvtest {
namespace {

// The names under "Subcommands:" in a CLI11 help text, in order.
std::vector<std::string> SubcommandsOf(const std::string &help)
{
    std::vector<std::string> names;
    size_t at = help.find("\nSubcommands:\n");
    if (at == std::string::npos) return names;
    std::istringstream lines(help.substr(at + 14));
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 3 || line.compare(0, 2, "  ") != 0 || line[2] == ' ') break;
        names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

// A roff line as words, its macro, quotes and font changes dropped: `.BI "record get\fR|\fBset"`
// is {"record", "get|set"}.
std::vector<std::string> WordsOf(std::string line)
{
    if (!line.empty() && line[0] == '.')
        line.erase(0, line.find(' ') == std::string::npos ? line.size() : line.find(' '));
    std::string text;
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '"') continue;
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'f') {
            i += 2;
            continue;
        }
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == '-') ++i;
        text += line[i];
    }
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

// The entries of the page's SUBCOMMANDS section: the line after each .TP, as words.
std::vector<std::vector<std::string>> EntriesOf(const std::string &page)
{
    std::vector<std::vector<std::string>> entries;
    std::ifstream in(page);
    bool inSection = false;
    bool tagged = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH", 0) == 0) inSection = line == ".SH SUBCOMMANDS";
        if (inSection && tagged) entries.push_back(WordsOf(line));
        tagged = line == ".TP";
    }
    return entries;
}

// `path` ("ledger verify") has an entry: its first word, and its second among the
// alternatives of the entry's second word ("get|set").
bool Documented(const std::vector<std::vector<std::string>> &entries, const std::vector<std::string> &path)
{
    for (const std::vector<std::string> &words : entries) {
        if (words.empty() || words[0] != path[0]) continue;
        if (path.size() == 1) return true;
        if (words.size() < 2) continue;
        std::string alternatives = "|" + words[1] + "|";
        if (alternatives.find("|" + path[1] + "|") != std::string::npos) return true;
    }
    return false;
}

// A subcommand with subcommands of its own (ledger, pool, command, ...) is documented by
// each of those; a renamed or new one without its entry fails here.
TEST(ManPage, HasAnEntryForEverySubcommandTheHelpLists)
{
    // A cross build's tests run under emulation, where the tool cannot be started.
    if (Facdata({"--version"}).status != 0) GTEST_SKIP() << "the tool cannot run here";
    std::vector<std::vector<std::string>> entries = EntriesOf(FACDATA_MAN_PAGE);
    ASSERT_FALSE(entries.empty()) << "no entries under .SH SUBCOMMANDS in " << FACDATA_MAN_PAGE;
    ToolRun top = Facdata({"--help"});
    ASSERT_EQ(top.status, 0) << top.err;
    std::vector<std::string> names = SubcommandsOf(top.out);
    ASSERT_FALSE(names.empty()) << top.out;
    std::vector<std::string> missing;
    for (const std::string &name : names) {
        ToolRun sub = Facdata({name, "--help"});
        ASSERT_EQ(sub.status, 0) << name << ": " << sub.err;
        std::vector<std::vector<std::string>> paths;
        for (const std::string &child : SubcommandsOf(sub.out)) paths.push_back({name, child});
        if (paths.empty()) paths.push_back({name});
        for (const std::vector<std::string> &path : paths) {
            if (!Documented(entries, path)) missing.push_back(path.size() == 1 ? path[0] : path[0] + " " + path[1]);
        }
    }
    EXPECT_TRUE(missing.empty()) << "facdata(1) has no entry for: " << testing::PrintToString(missing);
}

}  // namespace
}  // namespace zuvtest
