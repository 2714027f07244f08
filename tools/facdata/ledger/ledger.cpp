#include "facdata/signers/key_io.h"
#include "facdata/common/errors.h"
#include "facdata/ledger/ledger.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

#include "factory/record_format.h"
#include "factory/signed_records.h"
#include "facdata/ledger/identities.h"
#include "facdata/ledger/pools.h"
#include "facdata/signers/signers.h"

namespace facdata::ledger {
namespace {

// The columns of an entry, in the order of Entry's members: also the order of the chain
// hash's fields (the hash last, outside them).
constexpr std::string_view kColumns =
    "seq, kind, at, station, credential, batch, device, tag, value, random, scheme, key_fingerprint, message, "
    "digest, signature, settles, outcome, note, hash";
constexpr size_t kFieldCount = 18;

constexpr std::string_view kSignature = "signature";
constexpr std::string_view kOutcome = "outcome";
constexpr size_t kLedgerIdLen = 16;
constexpr size_t kMaxLineName = 64;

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

uint64_t Number(const std::string &text)
{
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw Failure {"the ledger holds a sequence that is not a number: " + text};
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

Entry EntryOfRow(const Row &row)
{
    if (row.size() != kFieldCount + 1) throw Failure {"the ledger's entries table has other columns"};
    Entry e;
    e.seq = Number(row[0]);
    e.kind = row[1];
    e.time = row[2];
    e.station = row[3];
    e.credential = row[4];
    e.batch = row[5];
    e.device = row[6];
    e.tag = row[7];
    e.value = row[8];
    e.random = row[9];
    e.scheme = row[10];
    e.keyFingerprint = row[11];
    e.message = row[12];
    e.digest = row[13];
    e.signature = row[14];
    e.settles = Number(row[15]);
    e.outcome = row[16];
    e.note = row[17];
    e.hash = row[18];
    return e;
}

std::vector<Entry> EntriesOf(const std::vector<Row> &rows)
{
    std::vector<Entry> entries;
    for (const Row &row : rows) entries.push_back(EntryOfRow(row));
    return entries;
}

std::optional<Bytes> HexBytes(const std::string &hex)
{
    return zuvfactory::DecodeHex(std::span(reinterpret_cast<const uint8_t *>(hex.data()), hex.size()));
}

Bytes TextBytes(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

// The fingerprint of the key `pem`, parsed once: a line signs with one key, and a parse
// costs about twenty signature checks.
std::string FingerprintOf(const std::string &pem)
{
    static std::mutex mutex;
    static std::map<std::string, std::string> known;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = known.find(pem);
    if (found != known.end()) return found->second;
    std::string fingerprint = zuvfactory::PublicKeyFingerprint(pem);
    if (known.size() >= 16) known.clear();
    known.emplace(pem, fingerprint);
    return fingerprint;
}

// What is wrong with a signature entry, checked with the key `pem`; empty when nothing is.
std::string SignatureProblem(const Entry &e, const std::string &pem)
{
    if (e.scheme != "pss" && e.scheme != "pkcs1") return "its scheme \"" + e.scheme + "\" is neither pss nor pkcs1";
    std::optional<Bytes> message = HexBytes(e.message);
    std::optional<Bytes> random = HexBytes(e.random);
    std::optional<Bytes> signature = HexBytes(e.signature);
    if (!message || !random || !signature) return "its signed string, random field or signature is not hex";
    if (Sha256Hex(*message) != e.digest) return "its digest is not the SHA-256 of its signed string";
    size_t valueAt = zuvfactory::kSignedPrefix.size();
    if (message->size() != valueAt + e.value.size() + zuvfactory::kRecordHunLen + e.tag.size() + random->size()) {
        return "its signed string does not hold its tag, value and random field";
    }
    zuvfactory::ByteView hun(message->data() + valueAt + e.value.size(), zuvfactory::kRecordHunLen);
    if (zuvfactory::SignedString(e.tag, TextBytes(e.value), hun, *random) != *message) {
        return "its signed string does not hold its tag, value and random field";
    }
    if (Sha256Hex(hun) != e.device) return "its device is not the digest of the hun it signs for";
    try {
        if (FingerprintOf(pem) != e.keyFingerprint) return "its key's PEM is not the key it names";
        zuvfactory::Padding padding = e.scheme == "pss" ? zuvfactory::Padding::kPss : zuvfactory::Padding::kPkcs1;
        if (!SignatureValid(pem, *message, padding, zuvfactory::kPssSaltLen, *signature)) {
            return "its signature does not verify with key " + e.keyFingerprint + " (" + e.scheme + ")";
        }
    } catch (const std::exception &error) {
        return std::string("its key cannot be read: ") + error.what();
    }
    return "";
}

// The state a signature in `state` is in after `outcome`; nothing when the outcome cannot
// follow it.
std::optional<std::string> After(const std::string &state, Outcome outcome)
{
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

struct ChainHead {
    uint64_t seq;
    std::string hash;
};

// Locks the head row: appends wait here for each other.
ChainHead LockHead(Sql &sql)
{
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

VerifyReport Bad(VerifyReport report, uint64_t seq, std::string problem)
{
    report.ok = false;
    report.badSeq = seq;
    report.problem = std::move(problem);
    return report;
}

}  // namespace

std::string Sha256Hex(zuvfactory::ByteView data)
{
    std::array<uint8_t, EVP_MAX_MD_SIZE> digest {};
    unsigned len = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1) {
        throw Failure {"SHA-256 failed"};
    }
    return zuvfactory::HexOf(Bytes(digest.begin(), digest.begin() + len));
}

std::string EntryHash(const std::string &previous, const Entry &entry)
{
    Bytes encoded = HexBytes(previous).value_or(Bytes {});
    if (encoded.size() != 32) throw Failure {"the ledger holds a chain hash that is not 64 hex digits"};
    for (const std::string &field : Fields(entry)) {
        uint32_t len = static_cast<uint32_t>(field.size());
        for (int shift = 24; shift >= 0; shift -= 8) encoded.push_back(static_cast<uint8_t>(len >> shift));
        encoded.insert(encoded.end(), field.begin(), field.end());
    }
    return Sha256Hex(encoded);
}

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
    std::vector<Entry> entries;
    std::map<std::string, std::string> keys;
    Entry head;
    PoolTables pools;
    db_->Read([&](Sql &sql) {
        entries = EntriesOf(sql.Query("SELECT " + std::string(kColumns) + " FROM entries ORDER BY seq"));
        pools = ReadPoolTables(sql);
        for (const Row &row : sql.Query("SELECT fingerprint, pem FROM keys")) keys[row[0]] = row[1];
        std::vector<Row> rows = sql.Query("SELECT seq, hash FROM head WHERE id = 1");
        if (!rows.empty()) {
            head.seq = Number(rows[0][0]);
            head.hash = rows[0][1];
        }
    });

    VerifyReport report;
    std::map<uint64_t, std::string> states;  // of each signature so far
    std::map<uint64_t, size_t> signatureAt;  // each signature's place in `entries`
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
        if (EntryHash(previous, e) != e.hash) {
            return Bad(report, e.seq, "its hash does not match its fields and the entry before it");
        }
        if (e.kind == kSignature) {
            auto key = keys.find(e.keyFingerprint);
            if (key == keys.end()) return Bad(report, e.seq, "its key " + e.keyFingerprint + " is not in the ledger");
            std::string problem = SignatureProblem(e, key->second);
            if (!problem.empty()) return Bad(report, e.seq, problem);
            states[e.seq] = "pending";
            signatureAt[e.seq] = static_cast<size_t>(&e - entries.data());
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
                const Entry &signature = entries[signatureAt[e.settles]];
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

std::vector<Signed> Ledger::Find(const Filter &filter)
{
    std::string where = "kind = 'signature'";
    std::vector<Param> params;
    auto match = [&](const std::string &given, std::string_view condition) {
        if (given.empty()) return;
        where += " AND " + std::string(condition);
        params.emplace_back(given);
    };
    match(filter.value, "value = ?");
    match(filter.device, "device = ?");
    match(filter.station, "station = ?");
    match(filter.since.empty() ? "" : TimeBound(filter.since), "at >= ?");
    match(filter.until.empty() ? "" : TimeBound(filter.until), "at < ?");
    std::vector<Signed> found;
    db_->Read([&](Sql &sql) {
        found.clear();
        std::string columns = "SELECT " + std::string(kColumns) + " FROM entries WHERE ";
        std::map<uint64_t, size_t> at;
        for (Entry &e : EntriesOf(sql.Query(columns + where + " ORDER BY seq", params))) {
            at[e.seq] = found.size();
            found.push_back({std::move(e), {}});
        }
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
