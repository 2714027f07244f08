// The tool's core without a shell: item lists and the catalogue's rules.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "temp_device.h"
#include "facdata/common/errors.h"
#include "facdata/rules/catalogue_rules.h"
#include "facdata/rules/items_file.h"
#include "facdata/devicefolder/journal.h"
#include "facdata/common/output.h"
#include "facdata/common/parallel.h"
#include "facdata/signers/signers.h"
#include "factory/key_files.h"

namespace zuvtest {
namespace {

using facdata::GivenItem;

std::vector<GivenItem> Parse(const std::string &text)
{
    std::istringstream in(text);
    return facdata::ParseItems(in, "items.txt");
}

// Public keys are kept by their text after a parse, a few at a time: with more keys than
// are kept, asked for in turns from several threads, each PEM still stands for its own key
// alone (its signatures only, its own fingerprint), and a damaged copy of a kept key's PEM
// is still refused.
TEST(FacdataPublicKeys, EachPemChecksOnlyItsOwnKeysSignatures)
{
    constexpr size_t kKeys = 10;
    const zuvfactory::Bytes message = {'f', 'a', 'c'};
    std::vector<std::string> pems;
    std::vector<zuvfactory::Bytes> signatures;
    for (size_t k = 0; k < kKeys; ++k) {
        zuvfactory::PemSigner key = zuvfactory::PemSigner::Generate();
        pems.push_back(key.PublicPem());
        signatures.push_back(key.Sign(message, zuvfactory::Padding::kPss));
    }
    std::vector<std::string> fingerprints;
    for (const std::string &pem : pems) fingerprints.push_back(zuvfactory::PublicKeyFingerprint(pem));
    std::vector<std::string> distinct = fingerprints;
    std::sort(distinct.begin(), distinct.end());
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end()) << "two keys share a fingerprint";

    std::atomic<int> wrong {0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (size_t round = 0; round < 3; ++round) {
                for (size_t i = 0; i < kKeys; ++i) {
                    size_t k = (i * (t + 1) + round) % kKeys;
                    wrong += zuvfactory::PublicKeyFingerprint(pems[k]) != fingerprints[k];
                    for (size_t s = 0; s < kKeys; ++s) {
                        bool valid = facdata::SignatureValid(pems[k], message, zuvfactory::Padding::kPss,
                                                             zuvfactory::kPssSaltLen, signatures[s]);
                        wrong += valid != (s == k);
                    }
                }
            }
        });
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0) << "a PEM was checked with another key, or its fingerprint was another's";

    std::string cut = pems[0].substr(0, pems[0].size() / 2);
    EXPECT_THROW(
        facdata::SignatureValid(cut, message, zuvfactory::Padding::kPss, zuvfactory::kPssSaltLen, signatures[0]),
        facdata::Failure);
    EXPECT_THROW(zuvfactory::PublicKeyFingerprint(cut), zuvfactory::Error);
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
            if (tried++ >= c.starts)
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            return std::thread(std::move(run));
        };
        testing::internal::CaptureStderr();
        facdata::InParallel(
            done.size(), [&](size_t i) { ++done[i]; }, 8, true, start);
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

// Kept threads serve batch after batch: every step of each done once before Run returns,
// a failure of one batch thrown from its Run and not from the next.
TEST(FacdataParallel, KeptThreadsDoEveryStepOfEachBatchOnce)
{
    facdata::WorkerPool pool(4);
    for (size_t count : {0, 1, 3, 40, 7, 40}) {
        SCOPED_TRACE(count);
        std::vector<std::atomic<int>> done(count);
        pool.Run(count, [&](size_t i) {
            std::this_thread::yield();
            ++done[i];
        });
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(done[i], 1) << i;
    }
    EXPECT_THROW(pool.Run(20,
                          [](size_t i) {
                              if (i == 5) throw std::runtime_error("step 5");
                          }),
                 std::runtime_error);
    std::vector<std::atomic<int>> done(10);
    pool.Run(done.size(), [&](size_t i) { ++done[i]; });
    for (size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i], 1) << i;

    // Callers on several threads at once (devices in flight) share the threads: each
    // batch's steps are its own, each done once.
    std::vector<std::vector<std::atomic<int>>> batches(6);
    for (auto &batch : batches) batch = std::vector<std::atomic<int>>(30);
    std::vector<std::thread> callers;
    std::atomic<size_t> finished {0};
    for (size_t b = 0; b < batches.size(); ++b) {
        callers.emplace_back([&, b] {
            for (int round = 0; round < 20; ++round) {
                pool.Run(batches[b].size(), [&](size_t i) {
                    std::this_thread::yield();
                    ++batches[b][i];
                });
            }
            ++finished;
        });
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (finished < callers.size() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (finished < callers.size()) {
        // Callers stuck in the pool cannot be joined: the run ends here.
        ADD_FAILURE() << "the callers' batches did not all end";
        std::abort();
    }
    for (std::thread &caller : callers) caller.join();
    for (size_t b = 0; b < batches.size(); ++b) {
        for (size_t i = 0; i < batches[b].size(); ++i) EXPECT_EQ(batches[b][i], 20) << b << " " << i;
    }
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
    facdata::Recovery recovery {"dev\nfacdata: ok", "provision\x1b[2J\nfacdata: ok", false, 2, 2, 0, ""};
    facdata::Output text(false, false);
    testing::internal::CaptureStderr();
    text.Note("recovered " + recovery.device + ": " + facdata::RecoveryText(recovery));
    text.Fail("cannot read \"dev\r\nfacdata: ok\"", 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        err,
        "facdata: recovered dev\\x0afacdata: ok: an interrupted provision\\x1b[2J\\x0afacdata: ok batch of 2 "
        "item(s) rolled back (2 put back as they were before it); 0 temporary file(s) of interrupted writes removed\n"
        "facdata: cannot read \"dev\\x0d\\x0afacdata: ok\"\n");

    // A message of the tool's own lines prints as lines, the first after "facdata: " and
    // each further one indented under it, every line escaped alone: text from outside in
    // a line (here with a line feed) cannot break it. Lines that are no longer the
    // message's (a caller added to the message alone) give way to one escaped line. A
    // server's words keep their line breaks, their lines escaped and indented.
    using facdata::Failure;
    Failure listed = facdata::Listed<Failure>({"nothing was written:", "MACBT holds \x1b[2J\nfacdata: ok"});
    Failure stale = listed;
    stale.message += "\nfacdata: forged";
    Failure server = facdata::WithLinesOf("the ledger's server: ", "ERROR:  x\n\tHINT: \x1b[2J\n");
    const struct {
        const char *name;
        Failure failure;
        std::string shown;
    } messages[] = {
        {"listed", listed, "facdata: nothing was written:\n  MACBT holds \\x1b[2J\\x0afacdata: ok\n"},
        {"stale", stale,
         "facdata: nothing was written:\\x0aMACBT holds \\x1b[2J\\x0afacdata: ok\\x0afacdata: forged\n"},
        {"a server's", server, "facdata: the ledger's server: ERROR:  x\n  HINT: \\x1b[2J\n"},
        {"wrapped and joined", facdata::Joined(facdata::Around("(", listed, ")"), "; ", server),
         "facdata: (nothing was written:\n  MACBT holds \\x1b[2J\\x0afacdata: ok); the ledger's server: ERROR:  x\n"
         "  HINT: \\x1b[2J\n"},
    };
    for (const auto &m : messages) {
        SCOPED_TRACE(m.name);
        facdata::Output lines(false, false);
        testing::internal::CaptureStderr();
        lines.Fail(m.failure, 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), m.shown);
    }
    EXPECT_EQ(listed.message, "nothing was written:\nMACBT holds \x1b[2J\nfacdata: ok") << "JSON's error, whole";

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

TEST(FacdataItemsFile, ANoteStartsAtAHashAfterABlank)
{
    const struct {
        std::string line;
        std::string value;
        bool note;
    } cases[] = {
        {"MACBT = 0123456789AB # the first board", "0123456789AB", true},
        {"MACBT = 0123456789AB\t#tabbed", "0123456789AB", true},
        {"MSPES = a#b", "a#b", false},
        {"MSPES =#b", "#b", false},
        {"MSPES = #b", "", true},
        {"MSPES = a #b #c", "a", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<GivenItem> items = Parse(c.line + "\n");
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].value, c.value);
        EXPECT_EQ(items[0].note, c.note);
    }
}

class FacdataRules : public ::testing::Test {
protected:
    struct Verdict {
        bool usage = false;  // a UsageError, else a Failure
        std::string message;
    };
    static Verdict Check(const std::vector<GivenItem> &items)
    {
        try {
            facdata::CheckItems(items);
        } catch (const facdata::UsageError &e) {
            return {true, e.message};
        } catch (const facdata::Failure &e) {
            return {false, e.message};
        }
        return {};
    }
    static GivenItem Argument(const std::string &tag, const std::string &value, int n)
    {
        return {tag, value, "argument " + std::to_string(n), false, false, ""};
    }

    TempDevice device_;
};

TEST_F(FacdataRules, BadLinesAreNamedAndCutShort)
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
        Verdict verdict = Check(Parse(c.text));
        EXPECT_FALSE(verdict.usage) << "the list's contents are refused, not the command line";
        size_t at = verdict.message.find(c.says);
        ASSERT_NE(at, std::string::npos) << verdict.message;
        size_t start = verdict.message.rfind('\n', at);
        size_t end = std::min(verdict.message.find('\n', at), verdict.message.size());
        EXPECT_LT(end - (start == std::string::npos ? 0 : start + 1), 200u) << "an echoed line stays readable";
    }
}

// One run names every bad line of a list, in line order, each with its place.
TEST_F(FacdataRules, EveryFaultOfAListIsNamedInLineOrder)
{
    std::string text =
        "MACBT = 0123456789AB\n"
        "SN = SN000001\n"                  // too short
        "FOO = 1\n"                        // no such tag
        "just words\n"                     // not TAG = VALUE
        + std::string(5000, 'x') + "\n" +  // too long; the lines after it are still read
        "MACBT = 0123456789AC\n"           // given twice
        "MSPES = a\x01"
        "b\n"                                // a control byte
        "TMMI = PASS # the first run\n"      // a note where '#' could be the value's
        "MACWLAN = 0123456789AB # a note\n"  // a note that a MAC address cannot hold: a comment
        "CMEI = abcXYZ012345678\nCTEI = abcXYZ012345679\n";
    Verdict verdict = Check(Parse(text));
    EXPECT_FALSE(verdict.usage);
    const std::vector<std::string> expected = {
        "items.txt:2: SN takes exactly 16 bytes; this value has 8 bytes",
        "items.txt:3: no catalogue item has the tag \"FOO\"",
        "items.txt:4: a line is TAG = VALUE, not \"just words\"",
        "items.txt:5: the line is longer than 4096 bytes",
        "items.txt:6: MACBT is given twice (first at items.txt:1)",
        "items.txt:7: MSPES takes 1 to 999 bytes; byte 2 is 0x01, a control byte",
        "items.txt:8: TMMI takes 1 to 999 bytes, which may hold '#', so a '# note' after its value is refused",
        "items.txt:11: CTEI is stored in OEM-info item 25 with CMEI (items.txt:10)",
    };
    std::vector<std::string> lines;
    for (size_t at = 0; at <= verdict.message.size();) {
        size_t end = std::min(verdict.message.find('\n', at), verdict.message.size());
        lines.push_back(verdict.message.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), expected.size()) << verdict.message;
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];

    // Only a command line of unknown or clashing tags is bad usage; a bad value is refused.
    EXPECT_TRUE(
        Check({Argument("FOO", "1", 1), Argument("MACBT", "0123456789AB", 2), Argument("MACBT", "0123456789AB", 3)})
            .usage);
    Verdict value = Check({Argument("FOO", "1", 1), Argument("SN", "SN1", 2)});
    EXPECT_FALSE(value.usage);
    EXPECT_EQ(value.message,
              "argument 1: no catalogue item has the tag \"FOO\" (facdata catalogue lists them)\n"
              "argument 2: SN takes exactly 16 bytes; this value has 3 bytes");
}

TEST_F(FacdataRules, BatchesNameBothPlacesOfAClash)
{
    EXPECT_EQ(Check({Argument("MACBT", "0123456789AB", 2), Argument("SN", "SN00000000000001", 3),
                     Argument("MACBT", "0123456789AB", 7)})
                  .message,
              "argument 7: MACBT is given twice (first at argument 2)");
    EXPECT_EQ(Check({Argument("CMEI", "abcXYZ012345678", 1), Argument("CTEI", "abcXYZ012345678", 2)}).message,
              "argument 2: CTEI is stored in OEM-info item 25 with CMEI (argument 1): provision one of them");
    // MSPES and VBOARDID share main item 204 but not the sub-item.
    EXPECT_EQ(Check({Argument("MSPES", "A", 1), Argument("VBOARDID", "VB001", 2),
                     Argument("MACWLAN", "0123456789AB", 3), Argument("MACWLAN2", "0123456789AB", 4)})
                  .message,
              "");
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
        // Values are text: a control byte is named with its place, whatever the form.
        {"MSPES", std::string("a\0b", 3), "MSPES takes 1 to 999 bytes; byte 2 is 0x00, a control byte"},
        {"SN",
         "SN00000000000\x7f"
         "01",
         "byte 14 is 0x7f"},
        {"CAMERA_SPEC", "wide\tangle", "byte 5 is 0x09"},
        {"CAMERA_SPEC",
         "gr\xc3\xb6\xc3\x9f"
         "e",
         ""},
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
