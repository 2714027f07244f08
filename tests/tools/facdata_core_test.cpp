// The tool's core without a shell: item lists and the catalogue's rules.
#include <atomic>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device.h"
#include "facdata/catalogue_rules.h"
#include "facdata/items_file.h"
#include "facdata/journal.h"
#include "facdata/output.h"
#include "facdata/parallel.h"

namespace zuvtest {
namespace {

using facdata::GivenItem;

std::vector<GivenItem> Parse(const std::string &text)
{
    std::istringstream in(text);
    return facdata::ParseItems(in, "items.txt");
}

std::string UsageMessage(const std::string &text)
{
    try {
        Parse(text);
    } catch (const facdata::UsageError &e) {
        return e.message;
    }
    return "";
}

// A thread that cannot start (a limit on threads or address space) leaves its share of
// the work to those that did, down to the caller's own; a line says so once.
TEST(FacdataParallel, ThreadsThatCannotStartLeaveTheirWorkToTheOthers)
{
    const struct {
        size_t starts;  // threads that start before the rest fail
        bool said;      // whether the note comes now: once a run
    } cases[] = {{2, true}, {0, false}, {100, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.starts);
        std::vector<std::atomic<int>> done(40);
        size_t tried = 0;
        auto start = [&](std::function<void()> run) {
            if (tried++ >= c.starts) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(run));
        };
        testing::internal::CaptureStderr();
        facdata::InParallel(done.size(), [&](size_t i) { ++done[i]; }, 8, true, start);
        std::string err = testing::internal::GetCapturedStderr();
        for (size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], 1) << i;
        EXPECT_EQ(err.find("facdata: note: could start 2 of 7 extra threads") != std::string::npos, c.said) << err;
        if (!c.said) {
            EXPECT_EQ(err, "");
        }
    }
    // A failure of the work still comes back when fewer threads do it.
    auto none = [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    auto failsAt3 = [](size_t i) {
        if (i == 3) throw std::runtime_error("item 3");
    };
    EXPECT_THROW(facdata::InParallel(5, failsAt3, 8, true, none), std::runtime_error);
}

// Text from outside the tool cannot end a line early, start a forged "facdata:" line or
// drive the terminal.
TEST(FacdataOutput, TextFromOutsideIsEscaped)
{
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text, 'quoted' & (70%)", "plain text, 'quoted' & (70%)"},
        {"\nfacdata: ok\x1b[2J", "\\x0afacdata: ok\\x1b[2J"},
        {std::string("a\0b\r\t\x7f", 6), "a\\x00b\\x0d\\x09\\x7f"},
        {"C:\\x0a", "C:\\x5cx0a"},  // a backslash in the text cannot pass for an escape
        {"caf\xc3\xa9 \xff", "caf\\xc3\\xa9 \\xff"},
    };
    for (const auto &c : cases) EXPECT_EQ(facdata::Escaped(c.text), c.shown);

    // A recovered batch whose name (from the device's journal) carries control bytes.
    facdata::Recovery recovery {"dev\nfacdata: ok", "provision\x1b[2J\nfacdata: ok", false, 2, 2, 0};
    facdata::Output text(false, false);
    testing::internal::CaptureStderr();
    text.Note("recovered " + recovery.device + ": " + facdata::RecoveryText(recovery));
    text.Fail("cannot read \"dev\r\nfacdata: ok\"", 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "facdata: recovered dev\\x0afacdata: ok: an interrupted provision\\x1b[2J\\x0afacdata: ok batch of 2 "
              "item(s) rolled back (2 put back as they were before it); 0 temporary file(s) of interrupted writes removed\n"
              "facdata: cannot read \"dev\\x0d\\x0afacdata: ok\"\n");

    // JSON keeps the text as it is, and a document with bytes that are not UTF-8 is still
    // printed, valid.
    facdata::Output json(true, false);
    testing::internal::CaptureStdout();
    json.Fail("helper said \xff\xfe\n\x1b[2J", 1);
    nlohmann::json doc = nlohmann::json::parse(testing::internal::GetCapturedStdout(), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    EXPECT_EQ(doc["error"], "helper said \xef\xbf\xbd\xef\xbf\xbd\n\x1b[2J");
}

TEST(FacdataItemsFile, LinesAreTrimmedAndNumbered)
{
    std::vector<GivenItem> items = Parse("\xEF\xBB\xBFMACBT = 0123456789AB\r\n# note\n\n\t \nSN=SN 1 \nNAL=x=y");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].tag, "MACBT") << "the byte-order mark is not part of the tag";
    EXPECT_EQ(items[0].value, "0123456789AB");
    EXPECT_EQ(items[0].origin, "items.txt:1");
    EXPECT_EQ(items[1].value, "SN 1") << "inner blanks stay";
    EXPECT_EQ(items[1].origin, "items.txt:5");
    EXPECT_EQ(items[2].value, "x=y") << "the first '=' splits, and a last line needs no line feed";
    EXPECT_TRUE(Parse("").empty());
}

TEST(FacdataItemsFile, BadLinesAreNamedAndCutShort)
{
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {"SN=1\nMACBT 0011\n", "items.txt:2: a line is TAG = VALUE, not \"MACBT 0011\""},
        {"  = 01\n", "items.txt:1: a line is TAG = VALUE"},
        {"SN=1\n" + std::string(5000, 'A') + "\n", "items.txt:2: the line is longer than 4096 bytes"},
        {std::string(300, 'A') + "\n", "\"" + std::string(60, 'A') + "... (300 bytes)\""},
        {"bad\x01line\n", "\"bad?line\""},
    };
    for (const auto &c : cases) {
        std::string message = UsageMessage(c.text);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_LT(message.size(), 200u) << "an echoed line stays readable";
    }
}

class FacdataRules : public ::testing::Test {
protected:
    TempDevice device_;
};

TEST_F(FacdataRules, BatchesNameBothPlacesOfAClash)
{
    auto message = [](const std::vector<GivenItem> &items) {
        try {
            facdata::CheckBatch(items);
        } catch (const facdata::UsageError &e) {
            return e.message;
        }
        return std::string();
    };
    EXPECT_EQ(message({{"MACBT", "A", "items.txt:2"}, {"SN", "B", "items.txt:3"}, {"MACBT", "C", "items.txt:7"}}),
              "MACBT is given twice (items.txt:2 and items.txt:7)");
    EXPECT_EQ(message({{"CMEI", "A", "argument 1"}, {"CTEI", "B", "argument 2"}}),
              "CMEI (argument 1) and CTEI (argument 2) are stored in the same OEM-info item 25: provision one of them");
    // MSPES and VBOARDID share main item 204 but not the sub-item.
    EXPECT_EQ(message({{"MSPES", "A", "1"}, {"VBOARDID", "B", "2"}, {"MACWLAN", "C", "3"}, {"MACWLAN2", "D", "4"}}), "");
}

TEST_F(FacdataRules, AnUnknownTagIsShownOnOneLineCutShort)
{
    std::string message;
    try {
        facdata::RowOf("\x03MEI\nE FORGE" + std::string(100, 'x'));
    } catch (const facdata::UsageError &e) {
        message = e.message;
    }
    EXPECT_NE(message.find("no catalogue item has the tag \"?MEI?E FORGE"), std::string::npos) << message;
    EXPECT_NE(message.find("(112 bytes)"), std::string::npos) << message;
}

TEST_F(FacdataRules, ValueErrorsNameTheRule)
{
    const struct {
        const char *tag;
        std::string value;
        const char *says;  // empty: accepted
    } cases[] = {
        {"MACBT", "0123456789AB", ""},
        {"MACBT", "0123456789ab", "MACBT takes 12 upper-case hex digits (0-9, A-F)"},
        {"MACSLE", "01:23:45:67:89:AB", "this value has 17 bytes"},
        {"CMEI", "abc-XYZ01234567", "15 letters or digits"},
        {"DDC", "012345678901234X", "16 decimal digits"},
        {"SN", "SN1", "SN takes exactly 16 bytes; this value has 3 bytes"},
        {"CAMERA_SPEC", "", "1 to 999 bytes; this value has 0 bytes"},
        {"CAMERA_SPEC", std::string(999, 'c'), ""},
        {"NAL", "NAL-12,AB", ""},
        {"NAL", "NAL 12", "character 4 is not one of them"},
        {"NAL", std::string(65, '1'), "1 to 64 characters"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag + (" " + c.value.substr(0, 20)));
        std::string message;
        try {
            facdata::CheckValue(facdata::RowOf(c.tag), c.value);
        } catch (const facdata::Failure &e) {
            message = e.message;
        }
        if (std::string(c.says).empty()) {
            EXPECT_EQ(message, "");
        } else {
            EXPECT_NE(message.find(c.says), std::string::npos) << message;
        }
    }
}

}  // namespace
}  // namespace zuvtest
