#include "facdata/agent/journal_services.h"

#include <algorithm>
#include <charconv>
#include <string_view>

#include <unistd.h>

#include "facdata/agent/device_identity.h"
#include "facdata/agent/device_services.h"
#include "facdata/common/device_lock.h"
#include "facdata/common/errors.h"
#include "factory/hex_text.h"
#include "nvme_shared.h"
#include "oeminfo_shared.h"
#include "facdata/common/test_hooks.h"

namespace facdata {
namespace {

// Exit status of an agent stopped by FACDATA_TEST_CRASH_AFTER, as a kill would leave it.
constexpr int kCrashExit = 137;
// One line an outcome (32 hex digits, a blank, the outcome, a line feed) and at most one
// line naming its device before it.
constexpr size_t kMaxOutcomesBytes = kKeptOutcomes * (64 + 80);

// Counts the service writes of the agent's batches, for FACDATA_TEST_CRASH_AFTER: 0 is
// right after the journal, N after the N-th write (put-backs of a rollback or recovery
// included), and one more after a commit's outcome is recorded.
long g_writes = 0;

void CrashPoint()
{
    if (testhooks::CrashAfter() == g_writes) ::_exit(kCrashExit);
}

std::optional<uint32_t> Number(std::string_view text)
{
    uint32_t n = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

// "oeminfo/51", "oeminfo/210.14" or "nv/193" as the item it names.
StoreKey KeyOf(const std::string &relative)
{
    std::string_view path = relative;
    auto bad = [&] { return Failure {"a batch names " + relative + ", which the agent does not write"}; };
    if (path.substr(0, 3) == "nv/") {
        auto number = Number(path.substr(3));
        if (!number) throw bad();
        return {StoreKey::Kind::kNv, *number, -1};
    }
    if (path.substr(0, 8) != "oeminfo/") throw bad();
    std::string_view name = path.substr(8);
    size_t dot = name.find('.');
    auto main = Number(name.substr(0, dot));
    if (!main) throw bad();
    if (dot == std::string_view::npos) return {StoreKey::Kind::kOeminfo, *main, -1};
    auto sub = Number(name.substr(dot + 1));
    if (!sub || *sub > INT32_MAX) throw bad();
    return {StoreKey::Kind::kOeminfo, *main, static_cast<int32_t>(*sub)};
}

std::string Text(const Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// The outcomes file keeps each device's outcomes under a line "device " and its hun;
// lines before any such line were written by agents that named no device, and count for
// every device, as before. A device laid out anew (a new hun) starts a section of its own.
constexpr std::string_view kDeviceLine = "device ";

std::string OtherDevice(const DeviceFolder &state, const std::string &what)
{
    return "the state folder " + state.Name("") + " holds " + what +
           " of another device (its hun is not this one's); it is left in place for that device's agent: "
           "give each device a state folder of its own (facdata-agent --state DIR)";
}

struct Outcome {
    std::string device;  // empty: an agent's that named none
    std::string id;
    BatchResult result;
};

// The recorded outcomes of every device, oldest first; lines that are no outcome are left
// out.
std::vector<Outcome> ReadAllOutcomes(const DeviceFolder &state)
{
    std::vector<Outcome> outcomes;
    std::optional<Bytes> bytes = state.Read(kOutcomesFileName, kMaxOutcomesBytes);
    if (!bytes) return outcomes;
    std::string_view text(reinterpret_cast<const char *>(bytes->data()), bytes->size());
    std::string device;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.substr(0, kDeviceLine.size()) == kDeviceLine) {
            std::string_view named = line.substr(kDeviceLine.size());
            // A line that names no device ends the section: what follows counts for no device.
            device = named.size() == kDeviceIdHexLen && zuvfactory::DecodeHex(std::string(named))
                         ? std::string(named)
                         : std::string(kDeviceIdHexLen, '-');
            continue;
        }
        if (line.size() <= kBatchIdHexLen + 1 || line[kBatchIdHexLen] != ' ') continue;
        std::string id(line.substr(0, kBatchIdHexLen));
        if (!zuvfactory::DecodeHex(id)) continue;
        std::string_view outcome = line.substr(kBatchIdHexLen + 1);
        if (outcome == OutcomeText(BatchResult::kCommitted)) outcomes.push_back({device, id, BatchResult::kCommitted});
        if (outcome == OutcomeText(BatchResult::kRolledBack))
            outcomes.push_back({device, id, BatchResult::kRolledBack});
    }
    return outcomes;
}

// Whether an outcome counts for the device `own`.
bool OfDevice(const Outcome &outcome, const std::string &own)
{
    return outcome.device.empty() || outcome.device == own;
}

void RecordOutcome(const DeviceFolder &state, const std::string &id, BatchResult outcome)
{
    const std::string own = DeviceIdentity();
    auto outcomes = ReadAllOutcomes(state);
    std::erase_if(outcomes, [&](const Outcome &kept) { return kept.id == id && OfDevice(kept, own); });
    outcomes.push_back({own, id, outcome});
    size_t from = outcomes.size() > kKeptOutcomes ? outcomes.size() - kKeptOutcomes : 0;
    std::string text;
    std::string section;
    for (size_t i = from; i < outcomes.size(); ++i) {
        // The older agents' lines come first: they are the oldest.
        if (outcomes[i].device != section) {
            section = outcomes[i].device;
            text += std::string(kDeviceLine) + section + "\n";
        }
        text += outcomes[i].id + " " + OutcomeText(outcomes[i].result) + "\n";
    }
    PutFile(state, kOutcomesFileName, Bytes(text.begin(), text.end()), kPrivateMode);
}

JournalDoc ReadServiceJournal(const DeviceFolder &state)
{
    JournalDoc doc;
    try {
        std::optional<Bytes> text = state.Read(kJournalFileName, kMaxJournalBytes);
        if (!text) throw Failure {"it is gone"};
        doc = ParseJournal(Text(*text));
        if (doc.batch == kLayoutBatch) {
            throw Failure {
                "it is an interrupted layout of a simulated device (facdata init), which the station's "
                "next run on the folder puts right"};
        }
        for (const JournalEntry &entry : doc.entries) KeyOf(entry.relative);
    } catch (const Failure &e) {
        throw Failure {"the journal " + state.Name(kJournalFileName) + " of an interrupted batch cannot be read (" +
                       e.message + "); nothing was changed: check the device's items, then remove the journal"};
    }
    // Put back onto another device, a batch would overwrite that device's items with what
    // the first one held. A journal without a device is an older agent's, taken as before.
    if (!doc.device.empty() && doc.device != DeviceIdentity())
        throw Failure {OtherDevice(state, "the journal " + state.Name(kJournalFileName) + " of an interrupted batch")};
    return doc;
}

// Gives the item back what it held before the batch; true when it had to be written. An
// item that cannot be read is written all the same.
bool PutBackItem(const JournalEntry &entry)
{
    try {
        if (ReadThroughServices(entry.relative) == entry.before) return false;
    } catch (const Failure &) {
        // Written back without a look.
    }
    WriteThroughServices(entry.relative, entry.before);
    // A crash while putting back is recovered by the next start as well.
    ++g_writes;
    CrashPoint();
    return true;
}

void HoldsLock(const std::string &state)
{
    if (!HoldsWriteLock(state)) throw Failure {"a batch in " + state + " without its exclusive lock"};
}

}  // namespace

BatchResult RecordedOutcome(const std::string &state, const std::string &id)
{
    std::vector<Outcome> outcomes = ReadAllOutcomes(DeviceFolder(state));
    // The device is asked only when another's outcomes could be there: an agent that has
    // written nothing answers without a hun.
    bool named = std::any_of(outcomes.begin(), outcomes.end(), [](const Outcome &o) { return !o.device.empty(); });
    const std::string own = named ? DeviceIdentity() : "";
    for (auto it = outcomes.rbegin(); it != outcomes.rend(); ++it) {
        if (it->id == id && OfDevice(*it, own)) return it->result;
    }
    return BatchResult::kUnknown;
}

void RecordRolledBack(const std::string &state, const std::string &id)
{
    RecordOutcome(DeviceFolder(state), id, BatchResult::kRolledBack);
}

std::optional<Bytes> ReadThroughServices(const std::string &relative)
{
    return ReadStored(KeyOf(relative));
}

void WriteThroughServices(const std::string &relative, const std::optional<Bytes> &contents)
{
    StoreKey key = KeyOf(relative);
    if (contents && (contents->empty() || contents->size() > kMaxItemBytes)) {
        throw Failure {"an item of " + std::to_string(contents ? contents->size() : 0) + " bytes for " + relative};
    }
    uint32_t length = contents ? static_cast<uint32_t>(contents->size()) : 0;
    // The services take a buffer they do not change; the NV write's is not const.
    Bytes buf = contents.value_or(Bytes {});
    uint8_t *data = buf.empty() ? nullptr : buf.data();
    int32_t ret = 0;
    if (key.kind == StoreKey::Kind::kNv) {
        const NvItem *item = NvItemOf(key.id);
        if (item == nullptr) throw Failure {"a batch names " + relative + ", which the agent does not write"};
        ret = plixOperaNVWR(NV_OPERATION_WRITE, key.id, item->name, length, data);
    } else if (key.subId >= 0) {
        ret = OeminfoWriteForReuse(key.id, key.subId, length, data);
    } else {
        ret = OeminfoWrite(key.id, length, data);
    }
    if (ret != 0) throw Failure {"the write of " + relative + " failed (result " + std::to_string(ret) + ")"};
}

ServiceBatch::ServiceBatch(std::string state, std::string what, std::string id)
    : state_(state), what_(std::move(what)), id_(std::move(id))
{
    HoldsLock(state);
    if (id_.size() != kBatchIdHexLen || !zuvfactory::DecodeHex(id_)) throw Failure {"a batch id is 16 bytes of hex"};
}

ServiceBatch::~ServiceBatch()
{
    if (!open_) return;
    try {
        RollBack();
    } catch (...) {
        // The journal stays: the next start of the agent rolls the batch back.
    }
}

void ServiceBatch::Plan(const std::string &relative, std::optional<Bytes> after)
{
    KeyOf(relative);
    changes_.push_back({relative, ReadThroughServices(relative), std::move(after)});
}

void ServiceBatch::Plan(const std::string &relative, std::optional<Bytes> before, std::optional<Bytes> after)
{
    KeyOf(relative);
    changes_.push_back({relative, std::move(before), std::move(after)});
}

void ServiceBatch::Apply()
{
    std::string text = JournalText(JournalDoc {what_, id_, changes_, DeviceIdentity()});
    if (text.size() > kMaxJournalBytes) throw Failure {"a batch too large for the journal"};
    PutFile(state_, kJournalFileName, Bytes(text.begin(), text.end()), kPrivateMode);
    open_ = true;
    CrashPoint();
    for (size_t i = 0; i < changes_.size(); ++i) {
        try {
            if (static_cast<long>(i) + 1 == testhooks::FailingReplacement()) {
                throw Failure {"the write of " + changes_[i].relative + " failed (a failing store)"};
            }
            WriteThroughServices(changes_[i].relative, changes_[i].after);
        } catch (const Failure &e) {
            Fail(e.message);
        }
        ++g_writes;
        CrashPoint();
    }
}

void ServiceBatch::ApplyWith(const std::function<void()> &write)
{
    std::string text = JournalText(JournalDoc {what_, id_, changes_, DeviceIdentity()});
    PutFile(state_, kJournalFileName, Bytes(text.begin(), text.end()), kPrivateMode);
    open_ = true;
    CrashPoint();
    try {
        write();
    } catch (const Failure &e) {
        Fail(e.message);
    }
    ++g_writes;
    CrashPoint();
    for (const JournalEntry &change : changes_) {
        if (ReadThroughServices(change.relative) != change.after) {
            Fail("the write left " + change.relative + " other than planned");
        }
    }
}

void ServiceBatch::Fail(const std::string &message)
{
    try {
        RollBack();
    } catch (const Failure &restore) {
        throw Failure {message + "; putting back the items written before it failed too (" + restore.message +
                       "): the next start of the agent rolls the batch back"};
    }
    throw Failure {message + "; the items replaced before it were put back"};
}

void ServiceBatch::PutBack()
{
    for (const JournalEntry &change : changes_) PutBackItem(change);
}

void ServiceBatch::Record(BatchResult outcome)
{
    RecordOutcome(state_, id_, outcome);
    if (outcome == BatchResult::kCommitted) {
        ++g_writes;
        CrashPoint();
    }
    PutFile(state_, kJournalFileName, std::nullopt, kPrivateMode);
    open_ = false;
}

void ServiceBatch::Commit()
{
    Record(BatchResult::kCommitted);
}

void ServiceBatch::RollBack()
{
    PutBack();
    Record(BatchResult::kRolledBack);
}

std::optional<Recovery> RecoverThroughServices(const std::string &state)
{
    HoldsLock(state);
    DeviceFolder folder(state);
    if (!folder.Exists(kJournalFileName)) return std::nullopt;
    JournalDoc journal = ReadServiceJournal(folder);
    Recovery recovery;
    recovery.device = state;
    recovery.batch = journal.batch;
    recovery.items = journal.entries.size();
    recovery.completed = !journal.id.empty() && RecordedOutcome(state, journal.id) == BatchResult::kCommitted;
    if (!recovery.completed) {
        for (const JournalEntry &entry : journal.entries) {
            if (PutBackItem(entry)) ++recovery.putBack;
        }
        if (!journal.id.empty()) RecordOutcome(folder, journal.id, BatchResult::kRolledBack);
    }
    PutFile(folder, kJournalFileName, std::nullopt, kPrivateMode);
    return recovery;
}

}  // namespace facdata
