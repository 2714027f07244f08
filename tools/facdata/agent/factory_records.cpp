#include "facdata/agent/factory_records.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string_view>

#include "facdata/agent/device_services.h"
#include "facdata/agent/items.h"
#include "facdata/agent/journal_services.h"
#include "facdata/agent/library_lines.h"
#include "facdata/agent/state_folder.h"
#include "facdata/common/errors.h"
#include "facdata/rules/catalogue_rules.h"
#include "facdata/rules/factory_fields.h"
#include "facdata/rules/items_file.h"
#include "facdata/wire/ops.h"
#include "factory/hex_text.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {
namespace {

constexpr uint32_t kNalBufLen = 256;
constexpr uint32_t kNalItem = 162;

// The sub-items of item 210 that the library keeps the fields and the pre-test flags in:
// a 64-byte record each, a field at its index * 8.
constexpr uint32_t kItem210 = 210;
constexpr int32_t kFieldsSubItem = 14;
constexpr int32_t kLastFieldSubItem = 32;
constexpr int32_t kPreTestSubItem = 11;

StoreKey ResultKey(const std::string &tag)
{
    CheckTestResultTag(tag);
    if (const NvResult *nv = NvResultOf(tag)) return {StoreKey::Kind::kNv, nv->nvNumber, -1};
    return StoreKeyOf(RowOf(tag));
}

StoreKey SubItem(int32_t subItem)
{
    return {StoreKey::Kind::kOeminfo, kItem210, subItem};
}

StoreKey FieldKey(uint32_t index)
{
    return SubItem(index + 1 == kFieldNames.size() ? kLastFieldSubItem : kFieldsSubItem);
}

// What the agent sees wrong with the item a refused call of the library read: a 64-byte
// record of item 210 that is not 64 bytes; empty when it sees nothing.
std::string StoredProblem(const StoreKey &key)
{
    if (key.kind != StoreKey::Kind::kOeminfo || key.id != kItem210) return "";
    try {
        std::optional<Bytes> stored = ReadStored(key);
        if (stored && stored->size() != kPreTestRecordLen) {
            return ItemName(key) + " holds " + std::to_string(stored->size()) + " bytes, not a " +
                   std::to_string(kPreTestRecordLen) + "-byte record";
        }
    } catch (const Failure &e) {
        return e.message;
    }
    return "";
}

// A call of the library that it may refuse, on `what` ("reader of field MCFLAG") in the
// item `key`. The reason is the agent's own; where the platform gives the library's lines
// back, the last one follows (the records' readers and setters log the step that failed
// on their way out).
void Library(const std::string &what, const StoreKey &key, const std::function<int32_t()> &call)
{
    OperationLog log;
    if (call() == 0) return;
    std::vector<std::string> lines = log.Take();
    std::string reason = "the library's " + what + " in " + ItemName(key) + " refused";
    std::string problem = StoredProblem(key);
    if (!problem.empty()) reason += ": " + problem;
    if (!lines.empty()) reason += "; its log: " + MessageOf(lines.back());
    throw Failure {reason};
}

// A batch of the agent that no station named: a random id of its own.
ServiceBatch AgentBatch(const std::string &what)
{
    return ServiceBatch(CurrentState(), what, zuvfactory::HexOf(AgentRandom(wire::kBatchIdLen)));
}

// A library write of one 8-byte field into a 64-byte sub-item record, journaled with the
// record it must leave: what was stored (zeros past its end, as the store reads it) with
// the field in place.
void WriteField(const std::string &what, int32_t subItem, uint32_t offset, const Bytes &padded,
                const std::function<int32_t()> &write)
{
    StoreKey key = SubItem(subItem);
    Bytes record = ReadStored(key).value_or(Bytes {});
    record.resize(kPreTestRecordLen, 0);
    std::copy(padded.begin(), padded.end(), record.begin() + offset);
    ServiceBatch batch = AgentBatch("record set");
    batch.Plan(RelativePath(key), record);
    batch.ApplyWith([&] { Library("setter of " + what, key, write); });
    batch.Commit();
}

}  // namespace

std::optional<Bytes> GetField(const std::string &name)
{
    uint32_t index = FieldIndex(name);
    if (!ReadStored(FieldKey(index))) return std::nullopt;
    Bytes value(kFieldLen);
    Library("reader of field " + name, FieldKey(index),
            [&] { return GetMultipleOeminfoID210(index, value.data(), kFieldLen); });
    return value;
}

void SetField(const std::string &name, const Bytes &value)
{
    uint32_t index = FieldIndex(name);
    Bytes padded = PaddedField(value);
    WriteField("field " + name, FieldKey(index).subId, index * kFieldLen, padded,
               [&] { return SetMultipleOeminfoID210(index, padded.data(), kFieldLen); });
}

std::optional<Bytes> GetPreTestFlag(uint32_t offset)
{
    CheckPreTestOffset(offset);
    if (!ReadStored(SubItem(kPreTestSubItem))) return std::nullopt;
    // The reader copies the flag as text with its terminator.
    std::array<char, kFieldLen + 1> text {};
    Library("reader of the pre-test flag at " + std::to_string(offset), SubItem(kPreTestSubItem),
            [&] { return GetPreTestResultInfo(offset, text.data(), static_cast<uint32_t>(text.size())); });
    return Bytes(text.begin(), text.begin() + kFieldLen);
}

void SetPreTestFlag(uint32_t offset, const Bytes &flag)
{
    CheckPreTestOffset(offset);
    Bytes padded = PaddedField(flag);
    WriteField("the pre-test flag at " + std::to_string(offset), kPreTestSubItem, offset, padded,
               [&] { return SetPreTestResultInfo(offset, reinterpret_cast<const char *>(padded.data()), kFieldLen); });
}

std::optional<Bytes> TestResult(const std::string &tag)
{
    StoreKey key = ResultKey(tag);
    auto stored = ReadStored(key);
    if (!stored) return std::nullopt;
    uint32_t size = key.kind == StoreKey::Kind::kNv ? kNvResultLen : static_cast<uint32_t>(stored->size());
    // The reader wants one byte of room beyond the result itself.
    Bytes result(size + 1);
    DataBuff out {result.data(), size + 1};
    Library("reader of test result " + tag, key, [&] { return GetTestResult(tag.c_str(), &out); });
    result.resize(size);
    return result;
}

void SetTestResult(const std::string &tag, const Bytes &value, bool replace)
{
    CheckTestResult(tag, value);
    StoreKey key = ResultKey(tag);
    if (key.kind != StoreKey::Kind::kNv) {
        if (!replace && ReadSigned(RowOf(tag)).status == ReadStatus::kVerified) {
            throw Failure {"the item of " + tag + " holds a verified signed record; give --replace to write over it"};
        }
    }
    ServiceBatch batch = AgentBatch("test-result set");
    batch.Plan(RelativePath(key), value);
    batch.Apply();
    batch.Commit();
}

std::optional<std::string> NalNumber()
{
    if (!ReadStored({StoreKey::Kind::kOeminfo, kNalItem, -1})) return std::nullopt;
    std::array<char, kNalBufLen + 1> buf {};
    Library("reader of the NAL number", {StoreKey::Kind::kOeminfo, kNalItem, -1},
            [&] { return ReadNalNumber(buf.data(), kNalBufLen); });
    return std::string(buf.data(), strnlen(buf.data(), kNalBufLen));
}

}  // namespace facdata
