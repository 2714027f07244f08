// What the agent writes for the station: the key check, signed items as one journaled
// batch through the platform services, factory-record fields and test results.
#include <algorithm>

#include "facdata/agent/handlers.h"
#include "facdata/agent/device_services.h"
#include "facdata/agent/factory_records.h"
#include "facdata/agent/items.h"
#include "facdata/agent/journal_services.h"
#include "facdata/agent/state_folder.h"
#include "facdata/common/device_lock.h"
#include "facdata/common/errors.h"
#include "facdata/rules/catalogue_rules.h"
#include "facdata/wire/key_check.h"
#include "factory/signed_records.h"
#include "secapi_shared.h"
#include "signed/nv_mirror.h"
#include "facdata/wire/ops.h"
#include "facdata/wire/read_results.h"

namespace facdata::agent {
namespace {

using wire::kBatchIdLen;
using wire::kMaxItems;
using wire::kMaxName;
using wire::kMaxRecord;
using zuvfactory::kSignatureLen;

// The state folder's exclusive lock for one write, shared again when it ends; another
// session holding it past the wait is "busy", a folder whose lock cannot be had at all
// (read-only, not a folder, a lock file that is none) "failed": a retry would not help.
class WriteLock {
public:
    WriteLock()
    {
        try {
            LockDevice(CurrentState(), Access::kWrite);
        } catch (const LockBusy &e) {
            throw wire::ProtocolError {wire::kBusy, e.message};
        } catch (const Failure &e) {
            throw wire::ProtocolError {wire::kFailed, "the state folder " + CurrentState() + " cannot be written (" +
                                                          e.message + "); nothing was written"};
        }
    }
    ~WriteLock()
    {
        try {
            LockDevice(CurrentState(), Access::kRead);
        } catch (...) {
            // Kept exclusive: the session only waits longer for nothing.
        }
    }
    WriteLock(const WriteLock &) = delete;
    WriteLock &operator=(const WriteLock &) = delete;
};

struct Pending {
    const FacSignDataItem *row;
    std::string given;  // the value as the station gave it
    Bytes value;        // as stored
    Bytes record;
    ReadResult before;            // what the item held, as the library read it
    std::optional<Bytes> stored;  // what the store held, as the batch puts it back
};

std::vector<Pending> WriteItems(wire::Fields &fields, const Rows &rows)
{
    const wire::Json &list = fields.List("items", 1, kMaxItems);
    std::vector<GivenItem> given;
    std::vector<Bytes> records;
    for (const wire::Json &entry : list) {
        wire::Fields item(entry);
        std::string tag = item.Text("tag", kMaxName);
        Bytes value = item.Hex("value", 1, zuvfactory::kMaxFieldLen);
        records.push_back(item.Hex("record", 1, kMaxRecord));
        item.Done();
        given.push_back({tag, std::string(value.begin(), value.end()), "item " + std::to_string(given.size() + 1),
                         false, false, ""});
    }
    // The station's checks once more: tags, values, no tag twice, no two of one item.
    CheckItems(rows, given);
    std::vector<Pending> items;
    for (size_t i = 0; i < given.size(); ++i) {
        const FacSignDataItem &row = RowOf(rows, given[i].tag);
        items.push_back(
            {&row, given[i].value, StoredValue(row, given[i].value), std::move(records[i]), ReadResult(row), {}});
    }
    return items;
}

// Every op that writes the device needs the station's key proven in this session.
void RequireKeyCheck(const Session &session)
{
    if (!session.keyChecked) throw Failure {"no key check of this session verified; nothing was written"};
}

wire::Json ItemsJson(const std::vector<ReadResult> &results)
{
    wire::Json items = wire::Json::array();
    for (const ReadResult &result : results) items.push_back(wire::ReadResultJson(result));
    return items;
}

}  // namespace

wire::Json Challenge(Session &session, wire::Fields &fields)
{
    Bytes nonce = fields.Hex("nonce", kNonceLen, kNonceLen);
    fields.Done();
    session.challenge = MakeChallenge(nonce, AgentRandom(kNonceLen));
    return {{"challenge", wire::Hex(*session.challenge)}};
}

wire::Json KeyCheck(Session &session, wire::Fields &fields)
{
    std::string scheme = fields.Text("scheme", 8);
    Bytes signature = fields.Hex("signature", kSignatureLen, kSignatureLen);
    fields.Done();
    if (scheme != "pss" && scheme != "pkcs1") {
        throw wire::ProtocolError {wire::kMalformed, "scheme is \"pss\" or \"pkcs1\""};
    }
    if (!session.challenge) throw Failure {"no challenge is open: ask for one (each is used once)"};
    // Used once, whatever the check finds.
    Bytes challenge = std::move(*session.challenge);
    session.challenge.reset();
    LsaDataItem set[LSA_DATA_SET_ITEMS] = {{challenge.data(), static_cast<uint16_t>(challenge.size()), 0, 0},
                                           {signature.data(), static_cast<uint16_t>(signature.size()), 0, 0}};
    int32_t ret = scheme == "pss" ? LsaDataSetSHA256RSACheckPSS(set, LSA_KEY_DEVICE, LSA_DATA_SET_ITEMS)
                                  : LsaDataSetSHA256RSACheck(set, LSA_KEY_DEVICE, LSA_DATA_SET_ITEMS);
    if (ret == 0) session.keyChecked = true;
    return {{"verified", ret == 0}};
}

wire::Json Write(Session &session, wire::Fields &fields)
{
    std::string id = wire::Hex(fields.Hex("batch", kBatchIdLen, kBatchIdLen));
    bool replace = fields.Flag("replace");
    const Rows rows = Catalogue();
    std::vector<Pending> items = WriteItems(fields, rows);
    fields.Done();
    RequireKeyCheck(session);

    WriteLock lock;
    if (RecordedOutcome(CurrentState(), id) != BatchResult::kUnknown) {
        throw Failure {"the batch id " + id + " was used before; nothing was written"};
    }
    // Under the lock: what each item holds, given back by a rollback, and without replace
    // no verified record is written over.
    std::string held;
    for (Pending &item : items) {
        CurrentItem current = ReadCurrent(*item.row);
        item.before = std::move(current.read);
        item.stored = std::move(current.stored);
        std::string holding = VerifiedHolding(*item.row, item.before);
        if (!holding.empty()) held += "\n" + holding;
    }
    if (!held.empty() && !replace) {
        throw Failure {std::string(kHoldsVerified) + held};
    }

    ServiceBatch batch(CurrentState(), "provision", id);
    for (const Pending &item : items) {
        // What the check above read, under this lock, is what a rollback puts back.
        batch.Plan(RelativePath(StoreKeyOf(*item.row)), item.stored, item.record);
        // The read-back of this item writes its value into the NV copy: the batch writes
        // it first, so that a rollback also puts the copy back.
        if (item.row->mainId == zuv::kNvMirroredMainId) {
            Bytes copy(item.value.begin(), item.value.begin() + std::min<size_t>(item.value.size(), zuv::kNvMirrorLen));
            batch.Plan(RelativePath({StoreKey::Kind::kNv, zuv::kNvMirrorNumber, -1}), copy);
        }
    }
    batch.Apply();

    std::vector<ReadResult> results;
    std::string failed;
    for (const Pending &item : items) {
        ReadResult read = ReadBack(*item.row, item.value);
        if (read.status != ReadStatus::kVerified && failed.empty())
            failed = std::string(item.row->funcTag) + ": " + read.reason;
        // Shown as given: the NAL number is stored as hex digits.
        read.value = Bytes(item.given.begin(), item.given.end());
        results.push_back(std::move(read));
    }
    if (failed.empty()) {
        batch.Commit();
        return {{"outcome", OutcomeText(BatchResult::kCommitted)}, {"items", ItemsJson(results)}, {"message", ""}};
    }
    batch.RollBack();
    // Each item holds again what it was checked to hold.
    for (size_t i = 0; i < items.size(); ++i) {
        ReadResult &item = results[i];
        const ReadResult &before = items[i].before;
        item.readBack = item.status;
        item.status = ReadStatus::kRolledBack;
        item.holds = before.status;
        item.value = before.status == ReadStatus::kVerified ? before.value : Bytes {};
        item.heldBy = before.heldBy;
    }
    return {{"outcome", OutcomeText(BatchResult::kRolledBack)},
            {"items", ItemsJson(results)},
            {"message", "read-back of " + failed + "; every item was restored to what it held before"}};
}

wire::Json BatchOutcome(Session &, wire::Fields &fields)
{
    std::string id = wire::Hex(fields.Hex("batch", kBatchIdLen, kBatchIdLen));
    fields.Done();
    return {{"outcome", OutcomeText(RecordedOutcome(CurrentState(), id))}};
}

wire::Json FieldSet(Session &session, wire::Fields &fields)
{
    bool byName = fields.Has("field");
    std::string name = byName ? fields.Text("field", kMaxName) : "";
    int64_t offset = byName ? 0 : fields.Number("offset", 0, kMaxPreTestOffset);
    Bytes value = fields.Hex("value", kFieldLen, kFieldLen);
    fields.Done();
    RequireKeyCheck(session);
    WriteLock lock;
    if (byName) {
        SetField(name, value);
    } else {
        SetPreTestFlag(static_cast<uint32_t>(offset), value);
    }
    return {{"stored", true}};
}

wire::Json TestResultSet(Session &session, wire::Fields &fields)
{
    std::string tag = fields.Text("tag", kMaxName);
    Bytes value = fields.Hex("value", 1, zuvfactory::kMaxFieldLen);
    bool replace = fields.Flag("replace");
    fields.Done();
    RequireKeyCheck(session);
    WriteLock lock;
    SetTestResult(tag, value, replace);
    return {{"stored", true}};
}

}  // namespace facdata::agent
