// Signed checkpoints of a ledger: its identity, its size, the hash of its newest entry and
// its counts as they stood, signed with a key the stations do not hold and kept away from
// the ledger's host. A chain whose entries were cut off, or rewritten whole with every hash
// made anew, is whole in itself; a checkpoint of it is not met any more.
//
// A checkpoint is a small text file, one "name: value" a line in this order, then the
// signature (RSA-PSS, SHA-256, a 32-byte salt) over every byte before its line:
//
//   facdata ledger checkpoint 1
//   line: line1
//   ledger: 32 hex digits
//   size: 1234                (entries)
//   head: 64 hex digits       (the chain hash of entry `size`)
//   signatures: 800
//   outcomes: 820
//   ranges: 3
//   releases: 0
//   time: 2026-12-25T14:00:00Z
//   signer: 64 hex digits     (the SHA-256 of the signing key's DER)
//   signature: hex
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "facdata/ledger/ledger.h"
#include "factory/signer.h"

namespace facdata::ledger {

struct Checkpoint {
    Identity identity;
    uint64_t size = 0;
    std::string head;
    uint64_t signatures = 0, outcomes = 0, ranges = 0, releases = 0;
    std::string time;
    std::string signer;
    std::string signature;  // hex
};

// The text the signature covers, and the whole file.
std::string CheckpointBody(const Checkpoint &checkpoint);
std::string CheckpointText(const Checkpoint &checkpoint);
// The checkpoint `text` holds; Failure naming the line that is not as above.
Checkpoint ParseCheckpoint(const std::string &text);

// A checkpoint of `ledger` as it stands, signed with `key`. Failure for a ledger that names
// no line (an older facdata made it: `ledger init` names it).
Checkpoint MakeCheckpoint(Ledger &ledger, const zuvfactory::Signer &key);

// What is wrong between `checkpoint` and the chain `entries` of the ledger `identity`, the
// checkpoint's signature checked with the one of `trusted` (public keys, PEM) it names;
// empty when the chain at the checkpoint's size is the one signed.
std::string CheckpointProblem(const Checkpoint &checkpoint, const std::vector<std::string> &trusted,
                              const std::optional<Identity> &identity, const std::vector<Entry> &entries);

// Writes `checkpoint` as a new file in `dir` (made when missing), named by the line and the
// size; its path. Nothing is written over: an existing file of that name is left, and its
// path given back.
std::string WriteCheckpointFile(const std::string &dir, const Checkpoint &checkpoint);

}  // namespace facdata::ledger
