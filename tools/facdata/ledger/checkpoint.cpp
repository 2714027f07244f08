/*
 * Renders a ledger's state as a signed text, stores it, and later holds a chain against it.
 * CheckpointBody is the one rendering of the signed fields: MakeCheckpoint signs its bytes, and
 * CheckpointProblem renders them again from the parsed struct to verify them, so a change of its
 * order or wording makes checkpoints signed before it fail. ParseCheckpoint looks at the form
 * alone; what it returns proves nothing until CheckpointProblem has passed it.
 */
#include "facdata/ledger/checkpoint.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "common/handle.h"
#include "facdata/common/errors.h"
#include "facdata/signers/key_io.h"
#include "facdata/signers/signers.h"
#include "factory/hex_text.h"
#include "factory/key_files.h"

namespace facdata::ledger {
namespace {

constexpr std::string_view kFirstLine = "facdata ledger checkpoint 1";
// ParseCheckpoint takes the values by their index here, so this order, CheckpointBody's lines and
// the numbers in values[...] must change together.
constexpr std::array<std::string_view, 11> kNames = {"line",   "ledger",   "size", "head",   "signatures", "outcomes",
                                                     "ranges", "releases", "time", "signer", "signature"};
constexpr size_t kMaxText = 4096;

// Capitals are refused, so a hash has one spelling and can be compared as text. Empty text with
// length 0 passes, which is why the signature is tested for empty apart.
bool IsLowerHex(const std::string &text, size_t length)
{
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// Nineteen digits at most, since 9999999999999999999 still fits in 64 bits and std::stoull then
// cannot overflow. The digit test also stops "-1", which std::stoull would take and wrap round.
uint64_t CountOf(const std::string &name, const std::string &text)
{
    if (text.empty() || text.size() > 19 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw Failure {"the checkpoint's " + name + " is no count: " + text};
    }
    return std::stoull(text);
}

Bytes TextBytes(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

struct Counts {
    uint64_t signatures = 0, outcomes = 0, ranges = 0, releases = 0;
};

// Expects the entries in rising order of seq: the first one past `size` ends the count. With size
// 5 and entries 1 to 8, the loop stops at 6. The kinds counted must stay those MakeCheckpoint
// counts in SQL, or a good chain is reported as wrong.
Counts CountsOf(const std::vector<Entry> &entries, uint64_t size)
{
    Counts counts;
    for (const Entry &e : entries) {
        if (e.seq > size) break;
        if (e.kind == "signature") ++counts.signatures;
        if (e.kind == "outcome") ++counts.outcomes;
        if (e.kind == kRangeKind) ++counts.ranges;
        if (e.kind == kReleaseKind) ++counts.releases;
    }
    return counts;
}

// The line's name as a file name takes it.
std::string FileWord(const std::string &line)
{
    std::string word;
    for (char c : line) {
        // A "/" becomes "_", so the word stays one part of a path: "hall 2/a" gives "hall_2_a". A
        // letter outside ASCII gives one "_" for each of its bytes.
        bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                     c == '_' || c == '.';
        word += plain ? c : '_';
    }
    return word;
}

}  // namespace

std::string CheckpointBody(const Checkpoint &c)
{
    std::ostringstream text;
    text << kFirstLine << "\n"
         << "line: " << c.identity.line << "\n"
         << "ledger: " << c.identity.id << "\n"
         << "size: " << c.size << "\n"
         << "head: " << c.head << "\n"
         << "signatures: " << c.signatures << "\n"
         << "outcomes: " << c.outcomes << "\n"
         << "ranges: " << c.ranges << "\n"
         << "releases: " << c.releases << "\n"
         << "time: " << c.time << "\n"
         << "signer: " << c.signer << "\n";
    return text.str();
}

std::string CheckpointText(const Checkpoint &c)
{
    return CheckpointBody(c) + "signature: " + c.signature + "\n";
}

Checkpoint ParseCheckpoint(const std::string &text)
{
    if (text.size() > kMaxText)
        throw Failure {"a checkpoint is a few hundred bytes; this is " + std::to_string(text.size())};
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A text cut off inside its last line is refused here; an empty text has no lines and
        // fails the count below.
        if (end == std::string::npos) throw Failure {"the checkpoint's last line has no line end"};
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    if (lines.size() != kNames.size() + 1 || lines[0] != kFirstLine) {
        throw Failure {"this is no checkpoint: it does not start \"" + std::string(kFirstLine) + "\" and hold " +
                       std::to_string(kNames.size()) + " lines after that"};
    }
    std::array<std::string, kNames.size()> values;
    for (size_t i = 0; i < kNames.size(); ++i) {
        std::string lead = std::string(kNames[i]) + ": ";
        if (lines[i + 1].rfind(lead, 0) != 0) {
            throw Failure {"the checkpoint's line " + std::to_string(i + 2) + " is not \"" + lead + "...\""};
        }
        values[i] = lines[i + 1].substr(lead.size());
    }
    Checkpoint c;
    c.identity = {values[0], values[1]};
    c.size = CountOf("size", values[2]);
    c.head = values[3];
    c.signatures = CountOf("signatures", values[4]);
    c.outcomes = CountOf("outcomes", values[5]);
    c.ranges = CountOf("ranges", values[6]);
    c.releases = CountOf("releases", values[7]);
    // A bad time is a fault of the file and not of the command line, so TimeBound's UsageError
    // goes on as a Failure. The signature is checked over the text TimeBound gives back, which
    // must therefore equal what NowUtc wrote.
    try {
        c.time = TimeBound(values[8]);
    } catch (const UsageError &e) {
        throw Failure {"the checkpoint's time: " + e.message};
    }
    c.signer = values[9];
    c.signature = values[10];
    if (!IsLowerHex(c.identity.id, 32)) throw Failure {"the checkpoint's ledger is not 32 hex digits"};
    if (!IsLowerHex(c.head, 64) || !IsLowerHex(c.signer, 64)) {
        throw Failure {"the checkpoint's head or signer is not 64 hex digits"};
    }
    // The length depends on the signing key, so none is fixed: the text is measured against its
    // own size, and must only be whole bytes of two digits each.
    if (c.signature.empty() || c.signature.size() % 2 != 0 || !IsLowerHex(c.signature, c.signature.size())) {
        throw Failure {"the checkpoint's signature is not hex"};
    }
    return c;
}

Checkpoint MakeCheckpoint(Ledger &ledger, const zuvfactory::Signer &key)
{
    std::optional<Identity> identity = ledger.Line();
    if (!identity || identity->line.empty()) {
        throw Failure {
            "this ledger names no line (an older facdata made it): facdata ledger init --line NAME names "
            "it, and then it can be checkpointed"};
    }
    Checkpoint c;
    c.identity = *identity;
    // The head and the counts up to it, in one snapshot: a station writes these as others append.
    ledger.Db().Read([&c](Sql &sql) {
        std::vector<Row> head = sql.Query("SELECT seq, hash FROM head WHERE id = 1");
        if (head.empty()) throw Failure {"the ledger has no head row"};
        c.size = CountOf("size", head[0][0]);
        c.head = head[0][1];
        // GROUP BY gives no row for a kind without entries, so the counts have to start from zero.
        c.signatures = c.outcomes = c.ranges = c.releases = 0;
        // Bounded by the head just read, so that the counts and the hash speak of the same
        // entries. Other kinds come back too and are passed over.
        for (const Row &row : sql.Query("SELECT kind, COUNT(*) FROM entries WHERE seq <= ? GROUP BY kind",
                                        {static_cast<int64_t>(c.size)})) {
            uint64_t count = CountOf(row[0], row[1]);
            if (row[0] == "signature") c.signatures = count;
            if (row[0] == "outcome") c.outcomes = count;
            if (row[0] == kRangeKind) c.ranges = count;
            if (row[0] == kReleaseKind) c.releases = count;
        }
    });
    // The time and the signer are part of the signed body, so both are set before Sign; a field
    // changed after it would break the signature.
    c.time = NowUtc();
    c.signer = zuvfactory::PublicKeyFingerprint(key.PublicPem());
    c.signature = zuvfactory::HexOf(key.Sign(TextBytes(CheckpointBody(c)), zuvfactory::Padding::kPss));
    return c;
}

// Gives the first problem found. The signature comes first, because the later tests compare the
// chain with fields that mean something only once they are known to be signed.
std::string CheckpointProblem(const Checkpoint &c, const std::vector<std::string> &trusted,
                              const std::optional<Identity> &identity, const std::vector<Entry> &entries)
{
    // The signer's fingerprint only picks among the keys the caller gave; a checkpoint cannot
    // bring a key of its own. `key` points into `trusted`.
    const std::string *key = nullptr;
    for (const std::string &pem : trusted) {
        if (zuvfactory::PublicKeyFingerprint(pem) == c.signer) key = &pem;
    }
    if (!key) return "it is signed by key " + c.signer + ", none of the checkpoint keys given";
    std::optional<Bytes> signature = zuvfactory::DecodeHex(
        zuvfactory::ByteView(reinterpret_cast<const uint8_t *>(c.signature.data()), c.signature.size()));
    if (!signature || !SignatureValid(*key, TextBytes(CheckpointBody(c)), zuvfactory::Padding::kPss,
                                      zuvfactory::kPssSaltLen, *signature)) {
        return "its signature does not verify with key " + c.signer + ": it was changed after it was signed";
    }
    if (!identity || identity->id != c.identity.id || identity->line != c.identity.line) {
        return "it is of ledger " + c.identity.id + " of line " + c.identity.line + ", not of this one" +
               (identity ? " (" + identity->id + " of line " + identity->line + ")" : " (which names no line)");
    }
    // A longer chain is fine, as entries are appended after a checkpoint. This must come before
    // the head test, which indexes the entries by the size.
    if (entries.size() < c.size) {
        return "the chain is shorter than it was: " + std::to_string(entries.size()) + " entries, and the checkpoint " +
               "signed " + std::to_string(c.size) + " (entries were cut off)";
    }
    // Entry n sits at index n - 1, since sequences start at 1: size 3 looks at entries[2]. Size 0
    // has no entry and stands for the genesis hash.
    std::string head = c.size == 0 ? std::string(kGenesisHash) : entries[c.size - 1].hash;
    if (head != c.head) {
        return "entry " + std::to_string(c.size) +
               " has another hash than the checkpoint signed: the chain up to it "
               "was rewritten";
    }
    Counts counts = CountsOf(entries, c.size);
    if (counts.signatures != c.signatures || counts.outcomes != c.outcomes || counts.ranges != c.ranges ||
        counts.releases != c.releases) {
        return "its counts are not the chain's up to entry " + std::to_string(c.size);
    }
    return "";
}

// Writes a temporary file, syncs it, then links it to its final name, so a reader finds the whole
// text under that name or nothing. Line "line1" at size 1234 becomes line1-1234.checkpoint.
std::string WriteCheckpointFile(const std::string &dir, const Checkpoint &c)
{
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) throw Failure {"cannot make the checkpoint folder " + dir + ": " + error.message()};
    std::string name = dir + "/" + FileWord(c.identity.line) + "-" + std::to_string(c.size) + ".checkpoint";
    // The process id keeps two processes writing the same checkpoint out of each other's temporary
    // file; O_EXCL makes one that already exists an error.
    std::string temporary = name + ".new." + std::to_string(::getpid());
    std::string text = CheckpointText(c);
    {
        zuv::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0) throw Failure {"cannot write " + temporary + ": " + SystemReason()};
        // A short write counts as a failure. The sync comes before the link, so that the final
        // name is not given to text the disk may not hold yet.
        if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            ::fsync(fd.get()) != 0) {
            // Taken before the unlink, which may set errno anew.
            std::string why = SystemReason();
            ::unlink(temporary.c_str());
            throw Failure {"cannot write " + temporary + ": " + why};
        }
    }
    // Whole or not there, and never over another.
    int linked = ::link(temporary.c_str(), name.c_str());
    int why = errno;
    ::unlink(temporary.c_str());
    // link refuses an existing name, where rename would replace it. EEXIST is therefore no
    // failure: the file already there stays, and its path is returned.
    if (linked != 0 && why != EEXIST) throw Failure {"cannot write " + name + ": " + std::string(std::strerror(why))};
    return name;
}

}  // namespace facdata::ledger
