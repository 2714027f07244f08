// The station's provisioning of a device over its agent: values checked against the
// station's catalogue, the items read first (no verified record is written over without
// replace), the key proved by the key check, every record signed here, then one `write`
// that the agent journals, writes through the platform services, reads back and commits
// or rolls back as a whole.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "facdata/station/agent_link.h"
#include "facdata/rules/catalogue_rules.h"
#include "facdata/wire/read_results.h"
#include "factory/signed_records.h"
#include "facdata/signers/key_io.h"
#include "facdata/common/parallel.h"

namespace facdata {

// The signed record as the OEM-info store keeps it, in the row's fixed or variable layout,
// with the random field when the row has one; where its parts lie in it.
zuvfactory::SignedRecord StoredRecord(const zuvfactory::Signer &key, Padding scheme, const FacSignDataItem &row,
                                      const Bytes &value, const Bytes &hun, const Bytes &random);

struct ProvisionResult {
    std::vector<ReadResult> items;  // each written item as read back
};

// A read-back that failed: the device holds again what it held before, and every item
// of the result is rolled back.
struct ProvisionFailure {
    std::string message;
    ProvisionResult result;
};

// A record as the station signed it: what a ledger keeps of it.
struct SignedItem {
    const FacSignDataItem *row = nullptr;
    Bytes value;    // as stored and signed
    Bytes random;   // the record's random field (empty when the row has none)
    Bytes message;  // the signed string
    Bytes signature;
};

struct ProvisionRequest {
    std::optional<Padding> scheme;  // the device's own when not given
    std::vector<GivenItem> items;
    bool replace = false;
    std::string batch;  // hex; empty: a fresh one
    // Told of the batch's records, in the items' order, once signed and before the write
    // is sent: when it throws, nothing is sent.
    std::function<void(const std::string &batch, Padding scheme, const std::vector<SignedItem> &)> beforeWrite;
    // Told when the agent refused the write (it wrote nothing).
    std::function<void(const std::string &message)> onRefused;
    WorkerPool *signers = nullptr;  // the threads that sign; none: threads of this batch's own
};

// A `write` that got no answer: the batch's id, to be asked for on a new link.
struct WriteUnanswered {
    std::string batch;  // hex
    std::string message;
};

// Throws ProvisionFailure when the agent rolled the batch back after its read-back,
// WriteUnanswered when the write got no answer, Failure for a refusal (nothing written).
ProvisionResult ProvisionDevice(AgentLink &device, const zuvfactory::Signer &key, const ProvisionRequest &request);

// The key check: a fresh nonce, the agent's challenge checked, signed, and verified by the
// device's security service. Failure, "the key is not this device's ...", when it is not.
void ProveKey(AgentLink &device, const zuvfactory::Signer &key, Padding scheme);
// The station's signature of a challenge it asked for with `nonce`; Failure, with nothing
// signed, when the challenge is not exactly the key check's.
Bytes SignChallenge(const zuvfactory::Signer &key, Padding scheme, const Bytes &challenge, const Bytes &nonce);

}  // namespace facdata
