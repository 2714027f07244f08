// The station's one client of the agent's protocol: a function for each request, which
// sends it over an AgentLink and checks the answer (bounded, typed, the right tag) before
// it is believed. The requests' names and shared bounds: wire/ops.h; what each holds and
// is answered: docs/agent-protocol.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "facdata/common/errors.h"
#include "facdata/station/agent_link.h"
#include "facdata/wire/batch_outcome.h"
#include "facdata/wire/read_results.h"

namespace facdata::client {

// An answer whose fields are outside the protocol (Failure, "the agent's answer to OP is
// outside the protocol: ..."): the request may have been carried out all the same.
struct BadAnswer : Failure {};

// identify, which AgentLink asks as it opens: who the device is.
DeviceIdentity Identify(AgentLink &link);

struct PlatformAnswer {
    const char *name;
    bool yes;
};
// The five platform answers of identify, in the order the tool prints them.
std::vector<PlatformAnswer> PlatformAnswers(const AgentLink &link);
bool QcomPlatform(const AgentLink &link);

// read: catalogue items through the library on the device, in requests of at most
// wire::kMaxTags.
std::vector<ReadResult> Read(AgentLink &link, const Rows &rows);

// stored: an item's raw stored record; nothing when the item is absent; `size` is the
// item's whole size, of which the agent sends at most its first wire::kMaxStoredSent
// bytes.
struct StoredItem {
    const FacSignDataItem *row = nullptr;
    std::optional<Bytes> bytes;
    size_t size = 0;
};
std::vector<StoredItem> Stored(AgentLink &link, const Rows &rows);

// field-get and field-set: an item-210 field by name, or without a name the pre-test flag
// at an offset (0 to 56). The get is nothing when the field's record is not stored; a
// refusal of the library is a Failure with its reason.
struct FactoryField {
    std::optional<std::string> name;
    uint32_t offset = 0;
};
std::optional<Bytes> FieldGet(AgentLink &link, const FactoryField &field);
void FieldSet(AgentLink &link, const FactoryField &field, const Bytes &value);

// test-result-get and test-result-set: a raw test result by tag.
std::optional<Bytes> TestResultGet(AgentLink &link, const std::string &tag);
void TestResultSet(AgentLink &link, const std::string &tag, const Bytes &value, bool replace);

// nal: the decoded NAL number; nothing when none is stored.
std::optional<std::string> Nal(AgentLink &link);

// command-check: the library's check of a command on the device.
struct CommandVerdict {
    bool valid = false;
    std::vector<std::string> log;  // the library's lines of the check
};
CommandVerdict CommandCheck(AgentLink &link, const std::string &name, const std::string &hex, const Bytes &decode);

// challenge and key-check: the agent's challenge for the station's nonce, and whether the
// device's security service verified the station's signature of it.
Bytes Challenge(AgentLink &link, const Bytes &nonce);
bool KeyCheck(AgentLink &link, Padding scheme, const Bytes &signature);

// write: one batch of signed records, each item with its value as given and its record.
struct WriteItem {
    const FacSignDataItem *row = nullptr;
    std::string value;
    Bytes record;
};
// The items as the agent read them back (each checked to be the tag written); an outcome
// that is neither committed nor rolled back is kUnknown.
struct WriteAnswer {
    BatchResult outcome = BatchResult::kUnknown;
    std::vector<ReadResult> items;
    std::string message;  // why it was rolled back
};
// A refusal (nothing written) is a Failure, a request that got no answer NoAnswer, and an
// answer outside the protocol BadAnswer, naming the batch to ask for.
WriteAnswer Write(AgentLink &link, const std::string &batch, bool replace, const std::vector<WriteItem> &items);
// A batch id the device has not seen: wire::kBatchIdLen random bytes, as hex.
std::string NewBatchId();

// batch: what the agent recorded of batch `batch` (hex).
BatchResult BatchOutcome(AgentLink &link, const std::string &batch);

}  // namespace facdata::client
