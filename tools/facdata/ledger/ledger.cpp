#include "facdata/signers/key_io.h"
#include "facdata/common/errors.h"
#include "facdata/ledger/ledger.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "factory/record_format.h"
#include "factory/signed_records.h"
#include "facdata/common/parallel.h"
#include "facdata/ledger/identities.h"
#include "facdata/ledger/pools.h"
#include "facdata/ledger/signature_checks.h"
#include "facdata/signers/signers.h"

namespace facdata::ledger {
namespace {

// The columns of an entry, in the order of Entry's members: also the order of the chain
// hash's fields (the hash last, outside them).
constexpr std::string_view kColumns =
    "seq, kind, at, station, credential, batch, device, tag, value, random, scheme, key_fingerprint, message, "
    "digest, signature, settles, outcome, note, hash";
// The hash is not counted, so a full row has 19 columns. This number, kColumns, Fields, EntryOfRow
// and the placeholders in Insert have to change together.
constexpr size_t kFieldCount = 18;

constexpr std::string_view kSignature = "signature";
constexpr std::string_view kOutcome = "outcome";
constexpr size_t kLedgerIdLen = 16;
constexpr size_t kMaxLineName = 64;

// Both the chain hash and the insert parameters are made from this list, so its order and text
// forms are part of the chain. Moving a field or formatting a number differently would make stored
// hashes stop matching.
std::array<std::string, kFieldCount> Fields(const Entry &e)
{
    return {std::to_string(e.seq),
            e.kind,
            e.time,
            e.station,
            e.credential,
            e.batch,
            e.device,
            e.tag,
            e.value,
            e.random,
            e.scheme,
            e.keyFingerprint,
            e.message,
            e.digest,
            e.signature,
            std::to_string(e.settles),
            e.outcome,
            e.note};
}

uint64_t Number(std::string_view text)
{
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            throw Failure {"the ledger holds a sequence that is not a number: " + std::string(text)};
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

Entry EntryOfRow(Row &&row)
{
    if (row.size() != kFieldCount + 1) throw Failure {"the ledger's entries table has other columns"};
    Entry e;
    e.seq = Number(row[0]);
    e.kind = std::move(row[1]);
    e.time = std::move(row[2]);
    e.station = std::move(row[3]);
    e.credential = std::move(row[4]);
    e.batch = std::move(row[5]);
    e.device = std::move(row[6]);
    e.tag = std::move(row[7]);
    e.value = std::move(row[8]);
    e.random = std::move(row[9]);
    e.scheme = std::move(row[10]);
    e.keyFingerprint = std::move(row[11]);
    e.message = std::move(row[12]);
    e.digest = std::move(row[13]);
    e.signature = std::move(row[14]);
    e.settles = Number(row[15]);
    e.outcome = std::move(row[16]);
    e.note = std::move(row[17]);
    e.hash = std::move(row[18]);
    return e;
}

std::vector<Entry> EntriesOf(std::vector<Row> rows)
{
    std::vector<Entry> entries;
    entries.reserve(rows.size());
    for (Row &row : rows) entries.push_back(EntryOfRow(std::move(row)));
    return entries;
}

// The fingerprint of the key `pem`, parsed once: a line signs with one key, and a parse
// costs about twenty signature checks.
std::string FingerprintOf(const std::string &pem)
{
    static std::mutex mutex;
    static std::map<std::string, std::string> known;
    // Held through lookup, parse and insert, so threads never touch the map at once. A parse that
    // throws leaves the map as it was.
    std::lock_guard<std::mutex> lock(mutex);
    auto found = known.find(pem);
    if (found != known.end()) return found->second;
    std::string fingerprint = zuvfactory::PublicKeyFingerprint(pem);
    // Bounds the cache: with 16 keys known, the next new one empties the map and starts it again.
    if (known.size() >= 16) known.clear();
    known.emplace(pem, fingerprint);
    return fingerprint;
}

// The buffers of one thread's signature checks, kept from one entry to the next.
struct CheckBuffers {
    Bytes message, random, signature;
};

// Each character's value as a hex digit, or 0xff: verify decodes every signature's
// signed string, random field and signature, without a branch per character.
constexpr std::array<uint8_t, 256> kNibbles = [] {
    std::array<uint8_t, 256> table {};
    table.fill(0xff);
    for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        table['a' + c] = static_cast<uint8_t>(10 + c);
        table['A' + c] = static_cast<uint8_t>(10 + c);
    }
    return table;
}();

// `hex` decoded into `out`; false when it is no even-length hex text.
bool DecodeInto(const std::string &hex, Bytes &out)
{
    if (hex.size() % 2 != 0) return false;
    out.resize(hex.size() / 2);
    uint8_t bad = 0;
    for (size_t i = 0; i < out.size(); ++i) {
        uint8_t high = kNibbles[static_cast<uint8_t>(hex[2 * i])];
        uint8_t low = kNibbles[static_cast<uint8_t>(hex[2 * i + 1])];
        bad |= static_cast<uint8_t>(high | low);
        out[i] = static_cast<uint8_t>(high << 4 | (low & 0x0f));
    }
    return (bad & 0xf0) == 0;
}

using Digest = std::array<uint8_t, kDigestLen>;

// SHA-256 through a digest fetched once and a context kept for the thread: an entry's
// checks take three, and each would otherwise fetch the digest anew.
Digest Sha256Of(zuvfactory::ByteView data)
{
    static EVP_MD *const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    thread_local std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    Digest digest {};
    unsigned len = 0;
    if (kSha256 == nullptr || !ctx || EVP_DigestInit_ex2(ctx.get(), kSha256, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != kDigestLen) {
        throw Failure {"SHA-256 failed"};
    }
    return digest;
}

// Whether `hex` is exactly `digest` in lower-case hex, as Sha256Hex writes it.
bool IsHexOf(const std::string &hex, const Digest &digest)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    if (hex.size() != 2 * digest.size()) return false;
    for (size_t i = 0; i < digest.size(); ++i) {
        if (hex[2 * i] != kDigits[digest[i] >> 4] || hex[2 * i + 1] != kDigits[digest[i] & 0xf]) return false;
    }
    return true;
}

bool Holds(zuvfactory::ByteView bytes, size_t at, std::string_view text)
{
    return std::equal(text.begin(), text.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; });
}

// What a signature is checked with: its key's checker, or why its key cannot be read.
struct CheckWith {
    KeyChecker *checker = nullptr;
    std::string keyError;
};

// What is wrong with a signature entry, checked with `with`; empty when nothing is.
std::string SignatureProblem(const Entry &e, const CheckWith &with, CheckBuffers &buffers)
{
    if (e.scheme != "pss" && e.scheme != "pkcs1") return "its scheme \"" + e.scheme + "\" is neither pss nor pkcs1";
    if (!DecodeInto(e.message, buffers.message) || !DecodeInto(e.random, buffers.random) ||
        !DecodeInto(e.signature, buffers.signature)) {
        return "its signed string, random field or signature is not hex";
    }
    const Bytes &message = buffers.message;
    Digest digest = Sha256Of(message);
    if (!IsHexOf(e.digest, digest)) return "its digest is not the SHA-256 of its signed string";
    // FACSIGNDATA, the value, the hun, the tag and the random field, one after another.
    const std::string_view prefix = zuvfactory::kSignedPrefix;
    const size_t valueAt = prefix.size();
    const size_t hunAt = valueAt + e.value.size();
    const size_t tagAt = hunAt + zuvfactory::kRecordHunLen;
    const size_t randomAt = tagAt + e.tag.size();
    if (message.size() != randomAt + buffers.random.size() || !Holds(message, 0, prefix) ||
        !Holds(message, valueAt, e.value) || !Holds(message, tagAt, e.tag) ||
        !std::equal(buffers.random.begin(), buffers.random.end(),
                    message.begin() + static_cast<std::ptrdiff_t>(randomAt))) {
        return "its signed string does not hold its tag, value and random field";
    }
    zuvfactory::ByteView hun(message.data() + hunAt, zuvfactory::kRecordHunLen);
    if (!IsHexOf(e.device, Sha256Of(hun))) return "its device is not the digest of the hun it signs for";
    if (with.checker == nullptr) return "its key cannot be read: " + with.keyError;
    if (with.checker->Key().Fingerprint() != e.keyFingerprint) return "its key's PEM is not the key it names";
    zuvfactory::Padding padding = e.scheme == "pss" ? zuvfactory::Padding::kPss : zuvfactory::Padding::kPkcs1;
    if (!with.checker->Valid(padding, digest, buffers.signature)) {
        return "its signature does not verify with key " + e.keyFingerprint + " (" + e.scheme + ")";
    }
    return "";
}

// The same with the key `pem`, for a check that comes alone: the key parsed and its
// context set up once for the thread.
std::string SignatureProblem(const Entry &e, const std::string &pem)
{
    CheckWith with;
    try {
        with.checker = &ThreadKeyCheckers().For(PreparedKey::Of(pem));
    } catch (const Failure &error) {
        with.keyError = error.message;
    }
    thread_local CheckBuffers buffers;
    return SignatureProblem(e, with, buffers);
}

// The state a signature in `state` is in after `outcome`; nothing when the outcome cannot
// follow it.
std::optional<std::string> After(const std::string &state, Outcome outcome)
{
    // A pending signature takes a first outcome; only an unknown one can be settled later;
    // verified and rolled back are final. Settling gives the plain state, so pending, then
    // "unknown", then "settled verified" ends as "verified".
    switch (outcome) {
        case Outcome::kVerified:
        case Outcome::kRolledBack:
        case Outcome::kUnknown:
            if (state == "pending") return OutcomeName(outcome);
            return std::nullopt;
        case Outcome::kSettledVerified:
            if (state == "unknown") return "verified";
            return std::nullopt;
        case Outcome::kSettledRolledBack:
            if (state == "unknown") return "rolled back";
            return std::nullopt;
    }
    return std::nullopt;
}

// The head as one transaction sees it. Insert moves this copy on together with the row, so several
// entries can be chained without reading the row again.
struct ChainHead {
    uint64_t seq;
    std::string hash;
};

// Locks the head row: appends wait here for each other.
ChainHead LockHead(Sql &sql)
{
    // Must come before anything else an append reads or writes. Two writers that read the same
    // head without the lock would both take the next sequence and link to the same hash.
    std::vector<Row> rows = sql.Query("SELECT seq, hash FROM head WHERE id = 1" + std::string(sql.ForUpdate()));
    if (rows.empty()) throw Failure {"the ledger has no head row"};
    return {Number(rows[0][0]), rows[0][1]};
}

// "?, ?, ..., ?": `count` placeholders.
std::string Placeholders(size_t count)
{
    std::string text;
    for (size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
    return text;
}

// Appends `entries` after `head`, which then names the last: one statement for the rows
// and one for the head, however many entries a batch has.
std::vector<uint64_t> Insert(Sql &sql, ChainHead &head, std::vector<Entry> entries)
{
    std::vector<uint64_t> seqs;
    if (entries.empty()) return seqs;
    std::string time = NowUtc();
    std::string rows;
    std::vector<Param> params;
    for (Entry &entry : entries) {
        entry.seq = head.seq + 1;
        entry.time = time;
        entry.hash = EntryHash(head.hash, entry);
        head = {entry.seq, entry.hash};
        seqs.push_back(entry.seq);
        size_t first = params.size();
        for (std::string &field : Fields(entry)) params.emplace_back(std::move(field));
        params[first] = static_cast<int64_t>(entry.seq);
        params[first + 15] = static_cast<int64_t>(entry.settles);
        params.emplace_back(entry.hash);
        rows += std::string(rows.empty() ? "" : ", ") + "(" + Placeholders(kFieldCount + 1) + ")";
    }
    sql.Query("INSERT INTO entries (" + std::string(kColumns) + ") VALUES " + rows, params);
    sql.Query("UPDATE head SET seq = ?, hash = ? WHERE id = 1", {static_cast<int64_t>(head.seq), head.hash});
    return seqs;
}

// Replays the outcomes in the order given, so callers pass them sorted by sequence. No outcomes
// means "pending". One with an unknown name, or one that cannot follow the current state, leaves
// the state unchanged here; reporting it is left to Verify.
std::string StateAfter(const std::vector<Entry> &outcomes)
{
    std::string state = "pending";
    for (const Entry &outcome : outcomes) {
        std::optional<Outcome> known = OutcomeOfName(outcome.outcome);
        std::optional<std::string> next = known ? After(state, *known) : std::nullopt;
        if (next) state = *next;
    }
    return state;
}

std::optional<Identity> IdentityOf(Sql &sql)
{
    std::optional<Identity> identity;
    std::string line, id;
    for (const Row &row : sql.Query("SELECT name, value FROM meta WHERE name IN ('line', 'ledger')")) {
        (row[0] == "line" ? line : id) = row[1];
    }
    if (!line.empty() || !id.empty()) identity = Identity {line, id};
    return identity;
}

// What is wrong with a pool's entry on its own; empty when nothing is.
std::string PoolEntryProblem(const Entry &e)
{
    bool signatureFields = !e.credential.empty() || !e.batch.empty() || !e.random.empty() || !e.scheme.empty() ||
                           !e.keyFingerprint.empty() || !e.message.empty() || !e.digest.empty() ||
                           !e.signature.empty() || e.settles != 0 || !e.outcome.empty();
    if (signatureFields) return "a " + e.kind + " entry holds a signature's or an outcome's fields";
    if (e.tag.empty() || e.value.empty()) return "a " + e.kind + " entry names no tag and value";
    if (e.kind == kReleaseKind && (e.device.size() != 64 || e.note.empty())) {
        return "a release names no device, or no reason";
    }
    return "";
}

// Takes the report by value, so the counts reached before the bad entry stay in the answer.
VerifyReport Bad(VerifyReport report, uint64_t seq, std::string problem)
{
    report.ok = false;
    report.badSeq = seq;
    report.problem = std::move(problem);
    return report;
}

// What an entry's own checks found, each taken apart from the others: whether its hash
// follows from its fields and the previous entry's hash as the ledger holds it, and what
// is wrong with its signature (empty: nothing, or no signature to check).
struct EntryChecks {
    bool hashGood = false;
    std::string signatureProblem;
};

// The chain's single pass over `entries`, with each entry's own checks done already: the
// order, the kinds, the outcomes, the head and the pools; the report, or the first problem
// in the chain's order.
VerifyReport ChainPass(const std::vector<Entry> &entries, const std::map<std::string, std::string> &keys,
                       const Entry &head, const PoolTables &pools, const std::vector<EntryChecks> &checks)
{
    VerifyReport report;
    std::map<uint64_t, std::string> states;  // of each signature so far
    // The first signature verified of each identity value: space and value.
    std::map<std::pair<std::string, std::string>, const Entry *> verifiedAs;
    std::string previous(kGenesisHash);
    uint64_t expected = 1;
    for (const Entry &e : entries) {
        if (e.seq != expected) {
            return Bad(report, expected,
                       "missing: the ledger goes from " + std::to_string(expected - 1) + " to " +
                           std::to_string(e.seq));
        }
        const EntryChecks &checked = checks[static_cast<size_t>(&e - entries.data())];
        if (!checked.hashGood) return Bad(report, e.seq, "its hash does not match its fields and the entry before it");
        if (e.kind == kSignature) {
            auto key = keys.find(e.keyFingerprint);
            if (key == keys.end()) return Bad(report, e.seq, "its key " + e.keyFingerprint + " is not in the ledger");
            if (!checked.signatureProblem.empty()) return Bad(report, e.seq, checked.signatureProblem);
            states[e.seq] = "pending";
            ++report.signatures;
        } else if (e.kind == kOutcome) {
            std::optional<Outcome> outcome = OutcomeOfName(e.outcome);
            if (!outcome) return Bad(report, e.seq, "its outcome \"" + e.outcome + "\" is none the ledger knows");
            auto settled = states.find(e.settles);
            if (settled == states.end()) {
                return Bad(report, e.seq, "it settles entry " + std::to_string(e.settles) + ", no earlier signature");
            }
            std::optional<std::string> next = After(settled->second, *outcome);
            if (!next) {
                return Bad(report, e.seq,
                           "\"" + e.outcome + "\" follows signature " + std::to_string(e.settles) + " that is " +
                               settled->second);
            }
            if (*next == "verified" && settled->second != "verified") {
                // Each entry so far is in its place: seq n at n - 1.
                const Entry &signature = entries[e.settles - 1];
                if (IsIdentityTag(signature.tag)) {
                    auto [first, fresh] = verifiedAs.try_emplace({SpaceOf(signature.tag), signature.value}, &signature);
                    const Entry &other = *first->second;
                    if (!fresh && other.device != signature.device) {
                        return Bad(report, e.seq,
                                   signature.tag + " " + signature.value + " of signature " +
                                       std::to_string(signature.seq) + " is verified on device " + other.device +
                                       " (entry " + std::to_string(other.seq) + ") too: a value is one device's only");
                    }
                    if (!fresh && other.tag != signature.tag) {
                        return Bad(report, e.seq,
                                   signature.tag + " " + signature.value + " of signature " +
                                       std::to_string(signature.seq) + " is this device's " + other.tag + " (entry " +
                                       std::to_string(other.seq) + "): a device has a MAC address under one tag only");
                    }
                }
            }
            settled->second = *next;
        } else if (e.kind == kReleaseKind || e.kind == kRangeKind) {
            std::string problem = PoolEntryProblem(e);
            if (!problem.empty()) return Bad(report, e.seq, problem);
        } else {
            return Bad(report, e.seq, "its kind \"" + e.kind + "\" is none the ledger knows");
        }
        previous = e.hash;
        ++expected;
        ++report.entries;
    }
    if (head.seq < expected - 1) {
        return Bad(report, head.seq + 1, "it lies beyond the ledger's head, at " + std::to_string(head.seq));
    }
    if (head.seq != expected - 1) {
        return Bad(report, expected, "missing: the ledger's head is at " + std::to_string(head.seq));
    }
    if (head.hash != previous) return Bad(report, head.seq, "the ledger's head does not hold its hash");
    if (std::optional<PoolsProblem> pool = CheckPools(pools, entries, states)) {
        return Bad(report, pool->seq, pool->problem);
    }
    for (const auto &[seq, state] : states) {
        if (state == "pending") report.pending.push_back(seq);
        if (state == "unknown") report.unknown.push_back(seq);
    }
    return report;
}

CheckBuffers &CheckBuffersOfThread()
{
    thread_local CheckBuffers buffers;
    return buffers;
}

// A key as every signature made with it is checked: prepared once for all the threads,
// or why it cannot be (said for each of its signatures, in its place among their other
// problems).
struct KeyToCheck {
    std::shared_ptr<const PreparedKey> key;
    std::string keyError;
};

// Each entry's own checks (EntryChecks) while the chain is read. On one thread each entry
// is checked as it is read. On more, the reader copies each batch of rows into one buffer
// and hands it over, and up to `threads` - 1 threads (0: every core) make the batch's
// entries and check them meanwhile, each with its own verify contexts and buffers; the
// reader checks what is left once the chain is read. The checks are independent of each
// other, and every signature's RSA check is most of a verify's work.
class ChainChecks {
public:
    ChainChecks(const std::map<std::string, std::string> &keys, unsigned threads, size_t expected) : keys_(keys)
    {
        size_t cores = std::max(1u, std::thread::hardware_concurrency());
        size_t use = threads == 0 ? cores : threads;
        for (size_t t = 1; t < use; ++t) {
            try {
                workers_.emplace_back([this] { Work(); });
            } catch (const std::system_error &) {
                break;  // fewer threads: the reader checks what they leave
            }
        }
        Size(expected);
    }

    ~ChainChecks() { Stop(); }
    ChainChecks(const ChainChecks &) = delete;
    ChainChecks &operator=(const ChainChecks &) = delete;

    // Takes the entry of `row`, the chain's next.
    void Add(RowView row)
    {
        if (row.size() != kFieldCount + 1) throw Failure {"the ledger's entries table has other columns"};
        if (read_ == entries_.size()) Grow();
        if (workers_.empty()) return AddChecked(row);
        if (!filling_) {
            filling_ = std::make_unique<Batch>();
            filling_->bytes.reserve(kBatch * kRowBytes);
            filling_->ends.reserve(kBatch * (kFieldCount + 1));
            filling_->first = read_;
            filling_->previous = read_ == 0 ? std::string(kGenesisHash) : std::string(lastHash_);
        }
        Batch &batch = *filling_;
        for (std::string_view column : row) {
            batch.bytes.append(column);
            batch.ends.push_back(batch.bytes.size());
        }
        ++batch.count;
        with_[read_] = KeyOf(row[1], row[11]);
        ++read_;
        if (batch.count == kBatch) Hand(false);
    }

    // Once every row is added: the checks done, then the entries and what each check found.
    std::vector<Entry> Finish(std::vector<EntryChecks> &checks)
    {
        if (!workers_.empty()) {
            Hand(true);
            Work();
        }
        Stop();
        if (failure_) std::rethrow_exception(failure_);
        entries_.resize(read_);
        checks_.resize(read_);
        checks = std::move(checks_);
        return std::move(entries_);
    }

private:
    static constexpr size_t kBatch = 32;       // entries handed over at once
    static constexpr size_t kRowBytes = 2048;  // about a signature entry's columns

    // Rows as read, their columns one after another in one buffer.
    struct Batch {
        size_t first = 0;      // the first row's place in the chain
        size_t count = 0;      // rows
        std::string previous;  // the hash of the entry before the first
        std::string bytes;
        std::vector<size_t> ends;  // each column's end in `bytes`
    };

    // Each column of `row` into its member of `e`, whose strings are kept from one entry
    // to the next.
    static void Assign(RowView row, Entry &e)
    {
        e.seq = Number(row[0]);
        std::string *const text[] = {&e.kind,           &e.time,    &e.station, &e.credential, &e.batch,
                                     &e.device,         &e.tag,     &e.value,   &e.random,     &e.scheme,
                                     &e.keyFingerprint, &e.message, &e.digest,  &e.signature};
        for (size_t c = 0; c < std::size(text); ++c) text[c]->assign(row[c + 1]);
        e.settles = Number(row[15]);
        e.outcome.assign(row[16]);
        e.note.assign(row[17]);
        e.hash.assign(row[18]);
    }

    // The key a signature of `kind` names by `fingerprint` is checked with, prepared on its
    // first signature; null when the entry is none or its key is not in the ledger.
    const KeyToCheck *KeyOf(std::string_view kind, std::string_view fingerprint)
    {
        if (kind != kSignature) return nullptr;
        auto prepared = prepared_.find(fingerprint);
        if (prepared == prepared_.end()) {
            auto pem = keys_.find(std::string(fingerprint));
            if (pem == keys_.end()) return nullptr;
            prepared = prepared_.emplace(pem->first, Prepare(pem->second)).first;
        }
        return &prepared->second;
    }

    static KeyToCheck Prepare(const std::string &pem)
    {
        KeyToCheck with;
        try {
            with.key = PreparedKey::Of(pem);
        } catch (const Failure &error) {
            with.keyError = error.message;
        }
        return with;
    }

    // The checks of `e`, whose chain's entry before it holds `previous`.
    static void Check(const Entry &e, const std::string &previous, const KeyToCheck *with, EntryChecks &checks)
    {
        try {
            checks.hashGood = EntryHash(previous, e) == e.hash;
        } catch (const Failure &) {
            // The previous entry's hash is no hash: that entry is named first.
        }
        if (with == nullptr) return;
        CheckWith mine;
        mine.keyError = with->keyError;
        if (with->key) mine.checker = &ThreadKeyCheckers().For(with->key);
        checks.signatureProblem = SignatureProblem(e, mine, CheckBuffersOfThread());
    }

    // What of a signature or an outcome the chain's pass reads once the entry's own checks
    // are done: its place, kind and hash, the identity it signs, its key, what it settles.
    // The rest (the signed string, the signature: most of the entry) is not kept.
    static void Keep(const Entry &from, Entry &to)
    {
        if (from.kind != kSignature && from.kind != kOutcome) {
            to = from;
            return;
        }
        to.seq = from.seq;
        to.kind = from.kind;
        to.device = from.device;
        to.tag = from.tag;
        to.value = from.value;
        to.keyFingerprint = from.keyFingerprint;
        to.settles = from.settles;
        to.outcome = from.outcome;
        to.hash = from.hash;
    }

    void AddChecked(RowView row)
    {
        Assign(row, scratch_);
        Check(scratch_, read_ == 0 ? kGenesis : entries_[read_ - 1].hash, KeyOf(row[1], row[11]), checks_[read_]);
        Keep(scratch_, entries_[read_]);
        ++read_;
    }

    // A batch's entries made, checked and kept, on the thread that took it.
    void Check(const Batch &batch)
    {
        thread_local Entry e;
        thread_local std::string previous;
        std::array<std::string_view, kFieldCount + 1> columns;
        previous = batch.previous;
        size_t column = 0, at = 0;
        for (size_t r = 0; r < batch.count; ++r) {
            for (std::string_view &text : columns) {
                size_t end = batch.ends[column++];
                text = std::string_view(batch.bytes).substr(at, end - at);
                at = end;
            }
            size_t i = batch.first + r;
            Assign(columns, e);
            Check(e, previous, with_[i], checks_[i]);
            Keep(e, entries_[i]);
            previous = e.hash;
        }
    }

    // Checks handed batches until none is left and the chain is read, or, `caughtUp`,
    // until none is left to take now.
    void Work(bool caughtUp = false)
    {
        std::unique_lock<std::mutex> held(lock_);
        for (;;) {
            wake_.wait(held, [&] { return !handed_.empty() || done_ || caughtUp; });
            if (handed_.empty()) return;
            std::unique_ptr<Batch> batch = std::move(handed_.front());
            handed_.pop_front();
            ++busy_;
            held.unlock();
            try {
                Check(*batch);
            } catch (...) {
                // The first batch's in the chain's order, whichever thread met it first.
                std::lock_guard<std::mutex> hold(failureLock_);
                if (!failure_ || batch->first < failedAt_) {
                    failure_ = std::current_exception();
                    failedAt_ = batch->first;
                }
            }
            batch.reset();
            held.lock();
            if (--busy_ == 0) idle_.notify_all();
        }
    }

    void Hand(bool last)
    {
        if (filling_) {
            const std::vector<size_t> &ends = filling_->ends;
            lastHash_.assign(filling_->bytes, ends[ends.size() - 2], ends.back() - ends[ends.size() - 2]);
        }
        std::lock_guard<std::mutex> hold(lock_);
        if (filling_) handed_.push_back(std::move(filling_));
        done_ = last;
        // A batch is one thread's work; the last wakes them all to end.
        if (last) {
            wake_.notify_all();
        } else {
            wake_.notify_one();
        }
    }

    // Room for `count` entries, which move only while no thread checks any.
    void Size(size_t count)
    {
        entries_.resize(count);
        checks_.resize(count);
        with_.resize(count);
    }

    // More entries than counted before the read: every one handed is checked first.
    void Grow()
    {
        if (!workers_.empty()) {
            Hand(false);
            Work(true);
            std::unique_lock<std::mutex> held(lock_);
            idle_.wait(held, [&] { return busy_ == 0; });
        }
        Size(std::max<size_t>(2 * entries_.size(), kBatch));
    }

    void Stop()
    {
        {
            std::lock_guard<std::mutex> hold(lock_);
            done_ = true;
            wake_.notify_all();
        }
        for (std::thread &worker : workers_) worker.join();
        workers_.clear();
    }

    inline static const std::string kGenesis {kGenesisHash};
    const std::map<std::string, std::string> &keys_;
    std::map<std::string, KeyToCheck, std::less<>> prepared_;  // the reader's only; its nodes stay put
    std::vector<Entry> entries_;
    std::vector<EntryChecks> checks_;
    std::vector<const KeyToCheck *> with_;  // each entry's key, null when it has none to check
    size_t read_ = 0;                       // entries read
    Entry scratch_;                         // one thread's entry as read
    std::unique_ptr<Batch> filling_;        // the rows read since the last batch handed
    std::string lastHash_;                  // the hash of the last row handed
    std::mutex lock_;
    std::condition_variable wake_, idle_;
    std::deque<std::unique_ptr<Batch>> handed_;  // for the threads to take
    size_t busy_ = 0;                            // threads checking
    bool done_ = false;                          // every batch handed
    std::mutex failureLock_;
    std::exception_ptr failure_;
    size_t failedAt_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace

std::string Sha256Hex(zuvfactory::ByteView data)
{
    return zuvfactory::HexOf(Sha256Of(data));
}

std::string EntryHash(const std::string &previous, const Entry &entry)
{
    // One buffer for the thread's entries: `verify` hashes every entry of the chain.
    thread_local Bytes encoded;
    encoded.resize(kDigestLen);
    if (previous.size() != 2 * kDigestLen ||
        !zuvfactory::DecodeHexInto(std::span(reinterpret_cast<const uint8_t *>(previous.data()), previous.size()),
                                   encoded)) {
        throw Failure {"the ledger holds a chain hash that is not 64 hex digits"};
    }
    const std::string seq = std::to_string(entry.seq);
    const std::string settles = std::to_string(entry.settles);
    const std::array<std::string_view, kFieldCount> fields = {
        seq,           entry.kind,   entry.time,      entry.station, entry.credential, entry.batch,
        entry.device,  entry.tag,    entry.value,     entry.random,  entry.scheme,     entry.keyFingerprint,
        entry.message, entry.digest, entry.signature, settles,       entry.outcome,    entry.note};
    for (std::string_view field : fields) {
        uint32_t len = static_cast<uint32_t>(field.size());
        for (int shift = 24; shift >= 0; shift -= 8) encoded.push_back(static_cast<uint8_t>(len >> shift));
        encoded.insert(encoded.end(), field.begin(), field.end());
    }
    return Sha256Hex(encoded);
}

// The fixed width, with the largest unit first, makes text order the same as time order. Find
// relies on this when it compares the `at` column with its bounds.
std::string NowUtc()
{
    std::time_t now = std::time(nullptr);
    std::tm utc {};
    gmtime_r(&now, &utc);
    std::array<char, 32> text {};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text.data();
}

std::string TimeBound(const std::string &text)
{
    // Digits where the form has them: YYYY-MM-DDTHH:MM:SSZ, or its first ten characters.
    constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
    // A bare day stands for its midnight, so as a lower bound it takes in the whole day and as an
    // upper bound it leaves the day out.
    std::string full = text.size() == 10 ? text + "T00:00:00Z" : text;
    bool good = full.size() == kForm.size();
    for (size_t i = 0; good && i < kForm.size(); ++i) {
        good = kForm[i] == 'd' ? (full[i] >= '0' && full[i] <= '9') : full[i] == kForm[i];
    }
    if (!good) throw UsageError {"\"" + text + "\" is no UTC time: YYYY-MM-DDTHH:MM:SSZ or YYYY-MM-DD"};
    return full;
}

std::string Signed::State() const
{
    return StateAfter(outcomes);
}

uint64_t Ledger::AppendSignature(const SignatureEntry &given)
{
    return AppendSignatures({given}).front();
}

namespace {

// A batch's entries as the chain holds them, each signature checked against its key and
// signed string first: Failure for one the ledger refuses.
std::vector<Entry> SignatureEntries(const std::vector<SignatureEntry> &batch)
{
    std::vector<Entry> entries;
    for (const SignatureEntry &given : batch) {
        Entry entry;
        entry.kind = kSignature;
        entry.station = given.station;
        entry.credential = given.credential;
        entry.batch = given.batch;
        entry.device = given.device;
        entry.tag = given.tag;
        entry.value = given.value;
        entry.random = given.random;
        entry.scheme = given.scheme;
        entry.message = zuvfactory::HexOf(given.message);
        entry.digest = Sha256Hex(given.message);
        entry.signature = zuvfactory::HexOf(given.signature);
        try {
            entry.keyFingerprint = FingerprintOf(given.publicPem);
        } catch (const std::exception &error) {
            throw Failure {std::string("the ledger refuses the signature: its key cannot be read: ") + error.what()};
        }
        std::string problem = SignatureProblem(entry, given.publicPem);
        if (!problem.empty()) throw Failure {"the ledger refuses the signature of " + given.tag + ": " + problem};
        entries.push_back(std::move(entry));
    }
    return entries;
}

// Appends the checked `entries` of `batch` after `head`, in the transaction of `sql`.
std::vector<uint64_t> SignaturesIn(Sql &sql, ChainHead &head, const std::vector<Entry> &entries,
                                   const std::vector<SignatureEntry> &batch)
{
    // The identity values of each device, checked again where no other station can enter
    // the same ones meanwhile.
    std::map<std::string, std::vector<Claim>> claims;
    for (const Entry &entry : entries) claims[entry.device].push_back({entry.tag, entry.value});
    std::vector<Param> batches;
    for (const Entry &entry : entries) {
        if (std::find(batches.begin(), batches.end(), Param(entry.batch)) == batches.end()) {
            batches.emplace_back(entry.batch);
        }
    }
    // A batch id names one batch of the line: a device's agent takes an id it no longer
    // remembers as new.
    std::vector<Row> held = sql.Query("SELECT seq, batch, device FROM entries WHERE kind = 'signature' AND batch IN (" +
                                          Placeholders(batches.size()) + ") ORDER BY seq LIMIT 1",
                                      batches);
    if (!held.empty()) {
        throw Failure {"the ledger holds batch " + held[0][1] + " already (entry " + held[0][0] + ", device " +
                       held[0][2] + "): a batch id is used once on a line"};
    }
    for (const auto &[device, values] : claims) {
        std::string problem = GivenProblem(sql, device, values);
        if (!problem.empty()) throw Failure {"the ledger refuses the batch's signatures: " + problem};
    }
    std::set<std::string> keys;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (!keys.insert(entries[i].keyFingerprint).second) continue;
        sql.Query("INSERT INTO keys (fingerprint, pem) VALUES (?, ?) ON CONFLICT DO NOTHING",
                  {entries[i].keyFingerprint, batch[i].publicPem});
    }
    return Insert(sql, head, entries);
}

// Appends `outcome` for each of `signatureSeqs` after `head`, in the transaction of `sql`,
// and marks a pool's value verified on its device used.
std::vector<uint64_t> OutcomesIn(Sql &sql, ChainHead &head, const std::vector<uint64_t> &signatureSeqs, Outcome outcome,
                                 const std::string &note)
{
    std::vector<Param> settled;
    for (uint64_t seq : signatureSeqs) settled.emplace_back(static_cast<int64_t>(seq));
    const std::string among = " IN (" + Placeholders(settled.size()) + ")";
    // Every signature's state as its outcomes so far leave it, then each new outcome in
    // turn: the batch may name a signature twice.
    std::map<uint64_t, std::vector<Entry>> outcomesOf;
    std::vector<Row> signatures =
        sql.Query("SELECT seq, tag, value, device FROM entries WHERE kind = 'signature' AND seq" + among, settled);
    for (const Row &row : signatures) outcomesOf[Number(row[0])];
    for (Entry &e :
         EntriesOf(sql.Query("SELECT " + std::string(kColumns) + " FROM entries WHERE kind = 'outcome' AND settles" +
                                 among + " ORDER BY seq",
                             settled))) {
        outcomesOf[e.settles].push_back(std::move(e));
    }
    std::map<uint64_t, std::string> states;
    std::vector<Entry> entries;
    for (uint64_t signatureSeq : signatureSeqs) {
        auto outcomes = outcomesOf.find(signatureSeq);
        if (outcomes == outcomesOf.end()) {
            throw Failure {"entry " + std::to_string(signatureSeq) + " of the ledger is no signature"};
        }
        auto state = states.try_emplace(signatureSeq, StateAfter(outcomes->second)).first;
        std::optional<std::string> next = After(state->second, outcome);
        if (!next) {
            throw Failure {"signature " + std::to_string(signatureSeq) + " is " + state->second + ": \"" +
                           OutcomeName(outcome) + "\" cannot follow"};
        }
        state->second = *next;
        Entry entry;
        entry.kind = kOutcome;
        entry.settles = signatureSeq;
        entry.outcome = OutcomeName(outcome);
        entry.note = note;
        entries.push_back(std::move(entry));
    }
    std::vector<uint64_t> seqs = Insert(sql, head, std::move(entries));
    // A pool's value verified on its device is used, in the transaction that says so.
    if (outcome != Outcome::kVerified && outcome != Outcome::kSettledVerified) return seqs;
    std::string which;
    std::vector<Param> params {std::string("used"), std::string("bound")};
    for (const Row &row : signatures) {
        which += std::string(which.empty() ? "" : " OR ") + "(tag = ? AND value = ? AND device = ?)";
        params.insert(params.end(), {row[1], row[2], row[3]});
    }
    sql.Query("UPDATE pool_values SET state = ? WHERE state = ? AND (" + which + ")", params);
    return seqs;
}

}  // namespace

std::vector<uint64_t> Ledger::AppendSignatures(const std::vector<SignatureEntry> &batch)
{
    std::vector<Entry> entries = SignatureEntries(batch);
    std::vector<uint64_t> seqs;
    db_->Write([&](Sql &sql) {
        ChainHead head = LockHead(sql);
        seqs = SignaturesIn(sql, head, entries, batch);
    });
    return seqs;
}

uint64_t Ledger::AppendOutcome(uint64_t signatureSeq, Outcome outcome, const std::string &note)
{
    return AppendOutcomes({signatureSeq}, outcome, note).front();
}

std::vector<uint64_t> Ledger::AppendOutcomes(const std::vector<uint64_t> &signatureSeqs, Outcome outcome,
                                             const std::string &note)
{
    std::vector<uint64_t> seqs;
    if (signatureSeqs.empty()) return seqs;
    db_->Write([&](Sql &sql) {
        ChainHead head = LockHead(sql);
        seqs = OutcomesIn(sql, head, signatureSeqs, outcome, note);
    });
    return seqs;
}

std::vector<Appended> Ledger::AppendTogether(const std::vector<Append> &parts)
{
    std::vector<Appended> done(parts.size());
    std::vector<std::vector<Entry>> checked(parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        try {
            checked[i] = SignatureEntries(parts[i].signatures);
        } catch (const Failure &e) {
            done[i].refused = e;
        }
    }
    std::vector<Appended> results;
    db_->Write([&](Sql &sql) {
        // Run again from the start when the transaction gave way to another writer.
        results = done;
        ChainHead head = LockHead(sql);
        for (size_t i = 0; i < parts.size(); ++i) {
            const Append &part = parts[i];
            if (results[i].refused || (part.signatures.empty() && part.settles.empty())) continue;
            // A part the ledger refuses is undone alone, back to where it began.
            ChainHead before = head;
            sql.Query("SAVEPOINT part");
            try {
                results[i].seqs = part.signatures.empty() ? OutcomesIn(sql, head, part.settles, part.outcome, part.note)
                                                          : SignaturesIn(sql, head, checked[i], part.signatures);
                sql.Query("RELEASE SAVEPOINT part");
            } catch (const Failure &e) {
                sql.Query("ROLLBACK TO SAVEPOINT part");
                sql.Query("RELEASE SAVEPOINT part");
                head = before;
                results[i].seqs.clear();
                results[i].refused = e;
            }
        }
    });
    return results;
}

VerifyReport Ledger::Verify()
{
    return Verify(0);
}

VerifyReport Ledger::Verify(unsigned threads)
{
    std::vector<Entry> entries;
    std::vector<EntryChecks> checks;
    std::map<std::string, std::string> keys;
    Entry head;
    PoolTables pools;
    db_->Read([&](Sql &sql) {
        keys.clear();
        head = {};
        // The keys, the head and the pools first: the entries' checks start while the rest
        // of the chain is still read.
        pools = ReadPoolTables(sql);
        for (const Row &row : sql.Query("SELECT fingerprint, pem FROM keys")) keys[row[0]] = row[1];
        std::vector<Row> rows = sql.Query("SELECT seq, hash FROM head WHERE id = 1");
        if (!rows.empty()) {
            head.seq = Number(rows[0][0]);
            head.hash = rows[0][1];
        }
        std::vector<Row> count = sql.Query("SELECT COUNT(*) FROM entries");
        ChainChecks checking(keys, threads, count.empty() ? 0 : Number(count[0][0]));
        sql.EachRow("SELECT " + std::string(kColumns) + " FROM entries ORDER BY seq", {},
                    [&](RowView row) { checking.Add(row); });
        entries = checking.Finish(checks);
    });
    return ChainPass(entries, keys, head, pools, checks);
}

std::vector<Signed> Ledger::Find(const Filter &filter)
{
    std::string where = "kind = 'signature'";
    std::vector<Param> params;
    // Adds a condition and its parameter together, so placeholders and values stay in step, and
    // the caller's text reaches the database only as a parameter. An empty filter adds nothing.
    auto match = [&](const std::string &given, std::string_view condition) {
        if (given.empty()) return;
        where += " AND " + std::string(condition);
        params.emplace_back(given);
    };
    match(filter.value, "value = ?");
    match(filter.device, "device = ?");
    match(filter.station, "station = ?");
    // The lower bound is included and the upper one is not, so two periods that meet at the same
    // time share no signature.
    match(filter.since.empty() ? "" : TimeBound(filter.since), "at >= ?");
    match(filter.until.empty() ? "" : TimeBound(filter.until), "at < ?");
    std::vector<Signed> found;
    db_->Read([&](Sql &sql) {
        found.clear();
        std::string columns = "SELECT " + std::string(kColumns) + " FROM entries WHERE ";
        // Maps a signature's sequence to its index in `found`. Indexes stay right while the vector
        // grows, where pointers would not.
        std::map<uint64_t, size_t> at;
        for (Entry &e : EntriesOf(sql.Query(columns + where + " ORDER BY seq", params))) {
            at[e.seq] = found.size();
            found.push_back({std::move(e), {}});
        }
        // The filter is used again as a subquery, with the same parameters. It picks the
        // signatures, and their outcomes come along whatever their own time or station, so an
        // outcome recorded after `until` still counts. The order by sequence is what StateAfter
        // needs.
        for (Entry &e : EntriesOf(sql.Query(
                 columns + "kind = 'outcome' AND settles IN (SELECT seq FROM entries WHERE " + where + ") ORDER BY seq",
                 params))) {
            auto signature = at.find(e.settles);
            if (signature != at.end()) found[signature->second].outcomes.push_back(std::move(e));
        }
    });
    return found;
}

std::vector<Entry> Ledger::Entries()
{
    std::vector<Entry> entries;
    db_->Read([&](Sql &sql) {
        // Assigned whole, so a repeated run replaces the earlier result and needs no clear.
        entries = EntriesOf(sql.Query("SELECT " + std::string(kColumns) + " FROM entries ORDER BY seq"));
    });
    return entries;
}

std::vector<Key> Ledger::Keys()
{
    std::vector<Key> keys;
    db_->Read([&](Sql &sql) {
        keys.clear();
        for (const Row &row : sql.Query("SELECT fingerprint, pem FROM keys ORDER BY fingerprint")) {
            keys.push_back({row[0], row[1]});
        }
    });
    return keys;
}

Entry Ledger::Head()
{
    // Only the sequence and hash are filled in from the row. Unlike Verify, which goes on without
    // a head row, this throws when there is none.
    Entry head;
    db_->Read([&](Sql &sql) {
        std::vector<Row> rows = sql.Query("SELECT seq, hash FROM head WHERE id = 1");
        if (rows.empty()) throw Failure {"the ledger has no head row"};
        head.seq = Number(rows[0][0]);
        head.hash = rows[0][1];
    });
    return head;
}

uint64_t AppendPoolEntry(Sql &sql, Entry entry)
{
    ChainHead head = LockHead(sql);
    return Insert(sql, head, {std::move(entry)}).front();
}

std::vector<Signed> SignaturesOfValues(Sql &sql, const std::vector<std::string> &values)
{
    std::vector<Signed> found;
    if (values.empty()) return found;
    std::vector<Param> among(values.begin(), values.end());
    std::string in = " IN (" + Placeholders(among.size()) + ")";
    std::string columns = "SELECT " + std::string(kColumns) + " FROM entries WHERE ";
    std::map<uint64_t, size_t> at;
    for (Entry &e : EntriesOf(sql.Query(columns + "kind = 'signature' AND value" + in + " ORDER BY seq", among))) {
        at[e.seq] = found.size();
        found.push_back({std::move(e), {}});
    }
    if (found.empty()) return found;
    std::vector<Param> seqs;
    for (const Signed &signature : found) seqs.emplace_back(static_cast<int64_t>(signature.entry.seq));
    for (Entry &e : EntriesOf(sql.Query(
             columns + "kind = 'outcome' AND settles IN (" + Placeholders(seqs.size()) + ") ORDER BY seq", seqs))) {
        found[at[e.settles]].outcomes.push_back(std::move(e));
    }
    return found;
}

std::string HeadProblem(Sql &sql)
{
    std::vector<Row> rows = sql.Query("SELECT seq, hash FROM head WHERE id = 1");
    if (rows.empty()) return "the ledger has no head row";
    ChainHead head {Number(rows[0][0]), rows[0][1]};
    std::vector<Row> last = sql.Query("SELECT MAX(seq) FROM entries");
    uint64_t newest = last.empty() || last[0][0].empty() ? 0 : Number(last[0][0]);
    if (newest != head.seq) {
        return "the ledger's head names entry " + std::to_string(head.seq) + ", its newest entry is " +
               std::to_string(newest);
    }
    if (head.seq == 0) return head.hash == kGenesisHash ? "" : "the head of the empty ledger holds a hash";
    std::vector<Entry> ends =
        EntriesOf(sql.Query("SELECT " + std::string(kColumns) + " FROM entries WHERE seq = ? OR seq = ? ORDER BY seq",
                            {static_cast<int64_t>(head.seq - 1), static_cast<int64_t>(head.seq)}));
    std::string previous(kGenesisHash);
    if (head.seq > 1) {
        if (ends.size() != 2) return "entry " + std::to_string(head.seq - 1) + ", before the head, is missing";
        previous = ends[0].hash;
    }
    const Entry &entry = ends.back();
    if (entry.hash != head.hash) return "the ledger's head does not hold the hash of entry " + std::to_string(head.seq);
    if (EntryHash(previous, entry) != entry.hash) {
        return "entry " + std::to_string(head.seq) + ": its hash does not match its fields and the entry before it";
    }
    return "";
}

void Ledger::CheckHead()
{
    std::string problem;
    db_->Read([&](Sql &sql) { problem = HeadProblem(sql); });
    if (!problem.empty()) {
        throw Failure {problem +
                       ": the ledger is not whole, and nothing is entered in it (facdata ledger verify "
                       "names its first bad entry)"};
    }
}

std::optional<Identity> Ledger::Line()
{
    std::optional<Identity> identity;
    db_->Read([&](Sql &sql) { identity = IdentityOf(sql); });
    return identity;
}

std::unique_ptr<Ledger> OpenLedger(const std::string &where)
{
    // The database is opened and its tables are made or checked first, so when that throws no
    // Ledger is created.
    return std::make_unique<Ledger>(std::shared_ptr<Database>(OpenDatabase(where)));
}

Made InitLedger(const std::string &where, const std::string &line)
{
    bool printable = !line.empty() && line.size() <= kMaxLineName &&
                     std::all_of(line.begin(), line.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    if (!printable) throw UsageError {"a line's name is 1 to 64 printable ASCII characters, no blank"};
    std::unique_ptr<Database> db = OpenDatabase(where, Open::kMake);
    Made made;
    made.identity = {line, zuvfactory::HexOf(zuvfactory::RandomBytes(kLedgerIdLen))};
    db->Write([&](Sql &sql) {
        ChainHead head = LockHead(sql);
        if (std::optional<Identity> held = IdentityOf(sql)) {
            throw Failure {ShownWhere(where) + " is the ledger of line " + held->line + " already (ledger " + held->id +
                           ")"};
        }
        std::vector<Row> ranges =
            sql.Query("SELECT tag, range_first, range_last FROM pool_ranges ORDER BY tag, range_first");
        made.existed = head.seq > 0 || !ranges.empty();
        sql.Query("INSERT INTO meta (name, value) VALUES ('line', ?), ('ledger', ?)",
                  {made.identity.line, made.identity.id});
        // An older facdata kept its ranges outside the chain: they enter it now.
        std::set<std::pair<std::string, std::string>> entered;
        for (const Row &row : sql.Query("SELECT tag, value FROM entries WHERE kind = ?", {std::string(kRangeKind)})) {
            entered.insert({row[0], row[1]});
        }
        std::vector<Entry> adopted;
        for (const Row &row : ranges) {
            if (entered.count({row[0], row[1] + "-" + row[2]}) != 0) continue;
            Entry range;
            range.kind = kRangeKind;
            range.station = "ledger init";
            range.tag = row[0];
            range.value = row[1] + "-" + row[2];
            range.note = "a range of the pools' table of an older facdata";
            adopted.push_back(std::move(range));
        }
        made.ranges = adopted.size();
        Insert(sql, head, std::move(adopted));
    });
    return made;
}

}  // namespace facdata::ledger
