// Provisioning of one device as a line does it: values given or drawn from a pool, every
// signature entered in the line's book before its record is sent, what became of it
// entered after the agent's answer, and one result document a device whose gate says
// whether every item asked for is verified on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "facdata/station/agent_link.h"
#include "facdata/common/output.h"
#include "facdata/ledger/outcome.h"
#include "facdata/station/provisioning.h"

namespace facdata {

// What a line keeps of its stations' signatures and identities (the ledger and its
// pools). Every call is committed when it returns, or throws Failure. With devices in
// flight the calls come from several threads at once.
class DeviceBook {
public:
    virtual ~DeviceBook() = default;
    // Before anything is signed for `device` (a hun's SHA-256, hex): refuses the given
    // identity values of `given` that the line shows on another device or in a pool
    // (Failure naming the holder), then draws each of `tags`: the value given the device
    // before, or the next free one. All or none: Failure "pool exhausted ..." when one is
    // left without.
    virtual std::vector<std::string> Draw(const std::vector<GivenItem> &given, const std::vector<std::string> &tags,
                                          const std::string &device) = 0;
    // Gives back what Draw bound of `tags` to `device` that no signature holds: a run that
    // signed nothing binds nothing.
    virtual void GiveBack(const std::vector<std::string> &tags, const std::string &device) = 0;
    // Enters the batch's signatures; their sequence numbers, in order.
    virtual std::vector<uint64_t> Signed(const std::string &batch, const std::string &device, Padding scheme,
                                         const std::string &publicPem, const std::vector<SignedItem> &items) = 0;
    // Enters `outcome` for each of `signatures`, all or none; their sequence numbers.
    virtual std::vector<uint64_t> Outcomes(const std::vector<uint64_t> &signatures, ledger::Outcome outcome,
                                           const std::string &note) = 0;
    // A drawn value is verified on its device: it is used.
    virtual void Used(const std::string &tag, const std::string &value, const std::string &device) = 0;
    // The batches of `device` with a signature whose outcome is not final: pending (the
    // station's run ended before it entered one) or unknown.
    virtual std::vector<std::string> Unsettled(const std::string &device) = 0;
    // Settles those signatures of `batch` with what the device says became of it, and
    // marks the pools' values among them used when it committed; the outcome entries'
    // sequence numbers.
    virtual std::vector<uint64_t> Settle(const std::string &batch, const std::string &device, bool committed) = 0;
    // A device of the run will enter its signatures soon (true), or no longer will (false,
    // once for each true): with devices in flight, another's outcomes may wait a little
    // for them, to go in one commit.
    virtual void SignaturesComing(bool coming) { (void)coming; }
    // A checkpoint of the ledger signed with `key`, written when the line's options ask for
    // one every so many entries and that many were entered since the last; its file, or
    // empty.
    virtual std::string CheckpointIfDue(const zuvfactory::Signer &key) = 0;
};

// Where a station enters what it signs: its ledger, and who it is there.
struct LineOptions {
    std::string ledger;            // a file or postgresql://...; empty: none
    std::string station;           // empty: the host name
    uint64_t checkpointEvery = 0;  // entries between a station's checkpoints; 0: none
    std::string checkpointDir;     // where they are written
};

// The book of `options` for a station that signs with `key`; nothing without a ledger.
using BookOpener = std::function<std::unique_ptr<DeviceBook>(const LineOptions &, const zuvfactory::Signer &)>;

// The book of `line` through `openBook`: nothing without a ledger; UsageError when a
// ledger is given to a build that has none.
std::unique_ptr<DeviceBook> OpenBookOf(const LineOptions &line, const zuvfactory::Signer &key,
                                       const BookOpener &openBook);

// One device's job: where it is, its given items and the tags drawn from pools.
struct DeviceJob {
    DeviceTarget target;
    std::vector<GivenItem> items;
    std::vector<std::string> allocate;
    std::optional<Padding> scheme;
    bool replace = false;
    // Told once the device's signatures are entered and its write is about to be sent:
    // from here on the run only waits for the device.
    std::function<void()> writing;
    // The link to the device opened ahead (its agent started while the line waited for its
    // turn); none: opened here.
    std::function<std::unique_ptr<AgentLink>()> opened;
};

// Provisions the device of `job` with `key` and, when given, `book`, and reports on `out`
// (the items, and in JSON "device", "batch", each item's "source" and "ledger", "gate");
// the exit status: 0 only when the gate passed. A failure that ends the run before the
// write's outcome is known (no device, pool exhausted, refused) is thrown, as Failure,
// with the document's fields set so far and "gate" false.
int ProvisionOnto(const DeviceJob &job, const zuvfactory::Signer &key, DeviceBook *book, Output &out,
                  WorkerPool *signers = nullptr);

}  // namespace facdata
