// The ledger of a factory line: an append-only, hash-chained log of every signature the
// stations make and of what became of it on the device. Each entry's hash covers the
// previous entry's hash and this entry's fields (EntryHash), so a changed, removed or
// reordered entry breaks the chain from there on; every signature is kept with the string
// it signs and its key, so that Verify checks it again.
//
// Fail closed: every append either is committed to the ledger's database when it returns
// or throws (Failure). A station writes a device only after the signature's append
// returned, and reports an outcome only after the device answered; when an append
// throws, the value must not be written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "facdata/common/bytes.h"
#include "facdata/common/errors.h"
#include "factory/signer.h"
#include "facdata/ledger/database.h"
#include "facdata/ledger/outcome.h"

namespace facdata::ledger {

// A signature as a station made it.
struct SignatureEntry {
    std::string station;     // the station's id
    std::string credential;  // the fingerprint of the station's credential
    std::string batch;       // the batch it belongs to
    std::string device;      // SHA-256 of the device's 32-byte hun, 64 lower-case hex digits
    std::string tag;
    std::string value;      // the value the signature covers, as text
    std::string random;     // the record's random field, hex
    std::string scheme;     // "pss" or "pkcs1"
    std::string publicPem;  // the key that signed
    Bytes message;          // the signed string
    Bytes signature;
};

// An entry as the ledger holds it. A signature entry leaves `settles`, `outcome` and
// `note` empty; an outcome entry holds only those beside its sequence, kind and time. The
// pools' entries: a "range" holds its tag, "FIRST-LAST" as its value and who added it as
// its station; a "release" the tag, value and device of a value given back, who gave it
// back and why (its note).
struct Entry {
    uint64_t seq = 0;
    std::string kind;  // "signature" or "outcome"
    std::string time;  // UTC, RFC 3339: 2026-12-25T16:50:00Z
    std::string station, credential, batch, device, tag, value, random, scheme;
    std::string keyFingerprint;  // SHA-256 of the key's DER, hex
    std::string message;         // the signed string, hex
    std::string digest;          // SHA-256 of the signed string, hex
    std::string signature;       // hex
    uint64_t settles = 0;        // the signature entry's sequence
    std::string outcome;
    std::string note;
    std::string hash;  // this entry's chain hash, hex
};

// The chain hash of `entry` after an entry of hash `previous` (hex; 64 zeros before the
// first entry): SHA-256 over the previous hash's 32 bytes and then every field of the entry
// but its hash, in the order of Entry's members, each as a 4-byte big-endian length and
// its bytes; the numbers as decimal text. The lengths keep "ab"+"c" apart from "a"+"bc".
std::string EntryHash(const std::string &previous, const Entry &entry);
inline constexpr std::string_view kGenesisHash = "0000000000000000000000000000000000000000000000000000000000000000";

// The state of a signature after its outcomes: "pending" (none yet), "unknown", or the
// final outcome.
struct Signed {
    Entry entry;
    std::vector<Entry> outcomes;
    std::string State() const;
};

struct VerifyReport {
    bool ok = true;
    uint64_t badSeq = 0;  // the first bad entry, when not ok
    std::string problem;
    uint64_t entries = 0;
    uint64_t signatures = 0;
    std::vector<uint64_t> pending;  // signatures with no outcome yet
    std::vector<uint64_t> unknown;  // signatures whose outcome is unknown and not settled
};

// What `show` looks for; empty fields match everything. `since` is inclusive, `until`
// exclusive, both RFC 3339 in UTC or a date (YYYY-MM-DD, its midnight).
struct Filter {
    std::string value, device, station, since, until;
};

struct Key {
    std::string fingerprint;
    std::string pem;
};

// Which ledger this is: the line it was made for (`facdata ledger init`) and an id of its
// own, random, that a copy shares and another ledger of the same line does not.
struct Identity {
    std::string line;
    std::string id;  // 32 lower-case hex digits
    bool operator==(const Identity &) const = default;
};

// One device's part of a commit shared with other devices in flight: its batch's
// signatures, or (with none) `outcome` for each of `settles`.
struct Append {
    std::vector<SignatureEntry> signatures;
    std::vector<uint64_t> settles;
    Outcome outcome = Outcome::kVerified;
    std::string note;
};

// What became of a part: its sequences, or why the ledger refused it.
struct Appended {
    std::vector<uint64_t> seqs;
    std::optional<Failure> refused;
};

class Ledger {
public:
    explicit Ledger(std::shared_ptr<Database> db) : db_(std::move(db)) {}

    // Appends a signature; its sequence. Refused (Failure) unless the signature verifies
    // with its key over a signed string that holds the entry's tag, value, random field and
    // a hun whose digest is the entry's device. See the fail-closed rule above.
    uint64_t AppendSignature(const SignatureEntry &entry);
    // The signatures of one batch, in one transaction: all appended or none; their
    // sequences, in order.
    std::vector<uint64_t> AppendSignatures(const std::vector<SignatureEntry> &entries);
    // Appends an outcome of the signature `signatureSeq`; its sequence. Refused when that
    // entry is no signature or already settled this way (a second final outcome, a settled
    // outcome after anything but unknown).
    uint64_t AppendOutcome(uint64_t signatureSeq, Outcome outcome, const std::string &note);
    // `outcome` for each of `signatureSeqs`, in one transaction: all appended or none.
    std::vector<uint64_t> AppendOutcomes(const std::vector<uint64_t> &signatureSeqs, Outcome outcome,
                                         const std::string &note);
    // The parts, in order, in one transaction and one commit: each part all or none, as
    // AppendSignatures or AppendOutcomes would take it alone; a part refused leaves the
    // others. Failure when the transaction itself fails: then no part is appended.
    std::vector<Appended> AppendTogether(const std::vector<Append> &parts);

    // The chain is whole up to the head, every signature verifies and the outcomes add up.
    VerifyReport Verify();
    // The same with each entry's hash and signature checked on up to `threads` threads (0:
    // every core); Verify() takes every core.
    VerifyReport Verify(unsigned threads);
    std::vector<Signed> Find(const Filter &filter);
    std::vector<Entry> Entries();
    std::vector<Key> Keys();
    Entry Head();  // its seq and hash; seq 0 for an empty ledger
    // What a station checks of a ledger it opens, before it appends: the head row names
    // the last entry, whose hash is its own and follows the entry before it. Failure,
    // naming the entry, when not (`verify` finds the first bad entry of the whole chain).
    void CheckHead();
    // Nothing for a ledger that an older facdata made, before ledgers named their line.
    std::optional<Identity> Line();

    Database &Db() { return *db_; }

private:
    std::shared_ptr<Database> db_;
};

inline constexpr std::string_view kRangeKind = "range";
inline constexpr std::string_view kReleaseKind = "release";

// Appends `entry` (one of the pools': its kind, station, tag, value, device, note) in the
// transaction of `sql`, the head locked; its sequence.
uint64_t AppendPoolEntry(Sql &sql, Entry entry);

// The signatures of any of `values`, each with its outcomes, in the transaction of `sql`.
std::vector<Signed> SignaturesOfValues(Sql &sql, const std::vector<std::string> &values);

// What is wrong with the chain's head (Ledger::CheckHead), in the transaction of `sql`;
// empty when nothing is.
std::string HeadProblem(Sql &sql);

// The ledger of `where` (OpenDatabase): one that exists.
std::unique_ptr<Ledger> OpenLedger(const std::string &where);

struct Made {
    Identity identity;
    bool existed = false;  // a ledger of an older facdata, which now names its line
    size_t ranges = 0;     // its pools' ranges, entered in the chain now
};
// Makes the ledger of `where` for `line` (1 to 64 printable ASCII characters; UsageError
// otherwise): the SQLite file when missing, the tables, and its identity. An existing
// ledger with tables that names no line yet (an older facdata made it) is given its
// identity, its entries kept, and its pools' ranges are entered in its chain. Failure for
// a ledger that names its line already.
Made InitLedger(const std::string &where, const std::string &line);

// The time now, UTC, RFC 3339 to the second.
std::string NowUtc();
// `text` as the ledger's time form (a date gets its midnight); UsageError otherwise.
std::string TimeBound(const std::string &text);
std::string Sha256Hex(zuvfactory::ByteView data);

}  // namespace facdata::ledger
