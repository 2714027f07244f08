#include "items.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>

#include "factory/hex_text.h"
#include "factory/signed_records.h"
#include "device_lock.h"
#include "library_log.h"
#include "output.h"
#include "parallel.h"
#include "signed/nv_mirror.h"
#include "zuvsim_control.h"

namespace facdata {
namespace {

constexpr size_t kRandomLen = 16;
constexpr size_t kMaxFieldLen = zuvfactory::kMaxFieldLen;
constexpr uint32_t kSignatureHexLen = 512;

using Reader = std::function<int32_t(char *, uint32_t)>;

// The library's own readers, with the buffer each is given.
struct OwnReader {
    const char *tag;
    uint32_t bufLen;
    Reader read;
};

const OwnReader kOwnReaders[] = {
    {"MACBT", 12, ReadBtAddress},   {"MACWLAN", 12, ReadWifiAddress}, {"SN", 16, ReadSnNumber},
    {"UDID", 64, ReadUdidNumber},   {"BSN", 16, ReadBsnNumber},       {"LANMAC", 12, ReadLanMacAddress},
    {"NAL", 256, ReadNalNumber},    {"DDC", 16, ReadDdcNumber},       {"MACWLAN2", 12, ReadWifi2Address},
    {"MACSLE", 12, ReadSleAddress}, {"MACBT2", 12, ReadBt2Address},   {"MACGT", 12, ReadGTAddress},
};

bool ReadByRequest(const FacSignDataItem &row, Bytes &value)
{
    FacSignDataReqInfo request {};
    std::strncpy(request.signType, row.signType, sizeof(request.signType) - 1);
    std::strncpy(request.funcTag, row.funcTag, sizeof(request.funcTag) - 1);
    request.signTypeLen = static_cast<uint32_t>(std::strlen(request.signType));
    request.funcTagLen = static_cast<uint32_t>(std::strlen(request.funcTag));
    Bytes buf(kMaxFieldLen);
    DataBuff out {buf.data(), static_cast<uint32_t>(buf.size())};
    uint32_t valueLen = 0;
    if (GetOriginalDataByFunTagAndSignType(&request, &out, nullptr, &valueLen) != 0) return false;
    value.assign(buf.begin(), buf.begin() + valueLen);
    return true;
}

bool ReadThroughLibrary(const FacSignDataItem &row, Bytes &value)
{
    for (const OwnReader &reader : kOwnReaders) {
        if (std::strcmp(reader.tag, row.funcTag) != 0) continue;
        Bytes buf(reader.bufLen + 1, 0);
        if (reader.read(reinterpret_cast<char *>(buf.data()), reader.bufLen) != 0) return false;
        // Fixed-length values fill their buffer; the NAL number ends at its first zero.
        size_t len = row.tarValueLen != 0 ? row.tarValueLen : std::strlen(reinterpret_cast<char *>(buf.data()));
        value.assign(buf.begin(), buf.begin() + static_cast<long>(len));
        return true;
    }
    return ReadByRequest(row, value);
}

// Reads with the library's lines collected, noting which check of the security
// service passed.
template <typename Read>
ReadResult Observed(const FacSignDataItem &row, Read read)
{
    ReadResult result(row);
    LibraryLog log;
    ZuvSimResetCounts();
    bool verified = read(result.value);
    result.log = log.Take();
    if (verified) {
        result.status = ReadStatus::kVerified;
        bool pssRow = std::strcmp(row.signType, "RSA2048_SHA256_PSS") == 0;
        result.fallback = pssRow && ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PKCS1) > 0;
        result.scheme = pssRow && !result.fallback ? "pss" : "pkcs1";
    } else {
        result.status = ReadStatus::kRefused;
        result.reason = RefusalReason(result.log);
    }
    return result;
}

}  // namespace

StoreKey StoreKeyOf(const FacSignDataItem &row)
{
    return {StoreKey::Kind::kOeminfo, row.mainId, row.subId};
}

const char *StatusName(ReadStatus status)
{
    switch (status) {
        case ReadStatus::kVerified: return "verified";
        case ReadStatus::kAbsent: return "absent";
        case ReadStatus::kRefused: return "refused";
        case ReadStatus::kRolledBack: return "rolled back";
    }
    return "?";
}

Bytes StoredRecord(const zuvfactory::Signer &key, Padding scheme, const FacSignDataItem &row, const Bytes &value,
                   const Bytes &hun, const Bytes &random)
{
    // The record's signature field is the 256-byte signature as hex text.
    if (row.keySignLen != kSignatureHexLen) throw Failure {"the signature field must be 512 hex characters"};
    zuvfactory::RecordSpec spec {row.funcTag, value};
    spec.random = row.hasRandom == 1 ? random : Bytes {};
    spec.padding = scheme;
    spec.layout = row.tarValueLen != 0 ? zuvfactory::Layout::kConstant : zuvfactory::Layout::kVariable;
    return zuvfactory::BuildRecord(key, hun, spec).bytes;
}

namespace {

// An item read with `read`; refused for this tag but verified for a tag sharing its item,
// it is absent, held by that tag.
template <typename Read>
ReadResult ReadItem(const FacSignDataItem &row, Read read)
{
    if (!ReadStored(StoreKeyOf(row))) return ReadResult(row);
    ReadResult result = Observed(row, read);
    if (result.status != ReadStatus::kRefused) return result;
    for (const FacSignDataItem *other : Sharers(row)) {
        Bytes ignored;
        LibraryLog quiet;
        if (ReadByRequest(*other, ignored)) {
            result.status = ReadStatus::kAbsent;
            result.heldBy = other->funcTag;
            result.reason.clear();
        }
    }
    return result;
}

// What an item holds now, through the signed-record reader: never from a cache, since
// another run may have written it after this run's last read. The NAL number is shown
// decoded, as its own reader gives it.
ReadResult ReadUncached(const FacSignDataItem &row)
{
    ReadResult result = ReadItem(row, [&](Bytes &value) { return ReadByRequest(row, value); });
    if (result.status == ReadStatus::kVerified && std::strcmp(row.funcTag, "NAL") == 0) {
        // Left as stored when it is not hex: the NAL reader's own checks decide on that.
        auto decoded = zuvfactory::DecodeHex(std::span<const uint8_t>(result.value));
        if (decoded) result.value = *decoded;
    }
    return result;
}

// "MACBT holds a verified MACBT record (0123456789AB)": what a write without --replace
// must not replace; empty when the item holds no verified record.
std::string VerifiedHolding(const FacSignDataItem &row, const ReadResult &now)
{
    std::string tag = row.funcTag;
    if (now.status == ReadStatus::kVerified)
        return tag + " holds a verified " + tag + " record (" + Shown(now.value) + ")";
    if (!now.heldBy.empty()) {
        return tag + ": its OEM-info item " + std::to_string(row.mainId) + " holds a verified " + now.heldBy +
               " record";
    }
    return "";
}

}  // namespace

ReadResult ReadSigned(const FacSignDataItem &row)
{
    return ReadItem(row, [&](Bytes &value) { return ReadThroughLibrary(row, value); });
}

ProvisionResult Provision(const zuvfactory::Signer &key, std::optional<Padding> scheme,
                          const std::vector<GivenItem> &items, bool replace)
{
    // Under the shared lock: another run may read meanwhile, none may write.
    // One look-up for the whole batch: each one asks the security service for its version.
    const Rows rows = Catalogue();
    CheckItems(rows, items);
    struct Pending {
        const FacSignDataItem *row;
        Bytes value;
        Bytes record;
        std::optional<Bytes> stored;  // what the item held when checked
        ReadResult before;            // and how the library read it
    };
    std::vector<Pending> pending;
    for (const GivenItem &item : items) {
        const FacSignDataItem &row = RowOf(rows, item.tag);
        pending.push_back({&row, StoredValue(row, item.value), {}, std::nullopt, ReadResult(row)});
    }

    std::string keyPrint = PublicKeyFingerprint(key.PublicPem());
    std::string devicePrint = PublicKeyFingerprint(DevicePublicKey());
    if (keyPrint != devicePrint) {
        throw Failure {"the key is not this device's: its public key has the fingerprint " + keyPrint +
                       ", the device's " + devicePrint + "; nothing was written"};
    }
    Padding deviceScheme = DeviceScheme(rows);
    Padding used = scheme.value_or(deviceScheme);
    if (used == Padding::kPss && deviceScheme != Padding::kPss) {
        throw Failure {"this device checks PKCS#1 v1.5 signatures only (its security service's version is not 2)"};
    }
    Bytes hun = DeviceHun32();

    // What each item holds: a rollback gives it back, and without --replace no verified
    // record is written over. Read again under the exclusive lock where it changed.
    auto checkHoldings = [&](bool onlyChanged) {
        std::string held;
        for (Pending &item : pending) {
            std::optional<Bytes> stored = ReadStored(StoreKeyOf(*item.row));
            if (onlyChanged && stored == item.stored) continue;
            item.stored = std::move(stored);
            item.before = ReadUncached(*item.row);
            std::string holding = VerifiedHolding(*item.row, item.before);
            if (!holding.empty()) held += "\n" + holding;
        }
        if (!held.empty() && !replace) {
            throw Failure {std::string(onlyChanged ? "another run wrote meanwhile, and " : "") +
                           "--replace writes over items that hold verified records; nothing was written:" + held};
        }
    };
    checkHoldings(false);

    // A slow signer holds no other run up.
    InParallel(pending.size(), [&](size_t i) {
        Pending &item = pending[i];
        item.record = StoredRecord(key, used, *item.row, item.value, hun,
                                   zuvfactory::RecordRandom(item.row->funcTag, kRandomLen));
    });

    // Converting the lock may let another writer in between: what the batch was checked
    // and signed against must still be so.
    LockDevice(CurrentDevice(), Access::kWrite);
    if (HasJournal(CurrentDevice()) || PublicKeyFingerprint(DevicePublicKey()) != devicePrint || DeviceHun32() != hun) {
        throw Failure {
            "another run changed the device's key or hun, or left a batch unfinished, while the batch was "
            "signed; nothing was written"};
    }
    checkHoldings(true);

    Batch batch = DeviceBatch("provision");
    for (const Pending &item : pending) {
        batch.Plan(RelativePath(StoreKeyOf(*item.row)), item.record);
        // The read-back of this item writes its value into the NV copy: the batch writes
        // it first, so that a rollback also puts the copy back.
        if (item.row->mainId == zuv::kNvMirroredMainId) {
            Bytes copy(item.value.begin(), item.value.begin() + std::min<size_t>(item.value.size(), zuv::kNvMirrorLen));
            batch.Plan(RelativePath({StoreKey::Kind::kNv, zuv::kNvMirrorNumber, -1}), copy);
        }
    }
    batch.Apply();

    ProvisionResult result;
    std::string failed;
    for (size_t i = 0; i < pending.size(); ++i) {
        const Pending &item = pending[i];
        // The signed-record reader itself: the cached readers might answer from memory.
        ReadResult read = Observed(*item.row, [&](Bytes &value) { return ReadByRequest(*item.row, value); });
        if (read.status == ReadStatus::kVerified && read.value != item.value) {
            read.status = ReadStatus::kRefused;
            read.reason = "the value read back differs from the value written";
        }
        if (read.status != ReadStatus::kVerified && failed.empty())
            failed = std::string(item.row->funcTag) + ": " + read.reason;
        // Shown as given: the NAL number is stored as hex digits.
        read.value = Bytes(items[i].value.begin(), items[i].value.end());
        result.items.push_back(std::move(read));
    }
    if (!failed.empty()) {
        batch.RollBack();
        // Each item holds again what it was checked to hold.
        for (size_t i = 0; i < pending.size(); ++i) {
            ReadResult &item = result.items[i];
            const ReadResult &before = pending[i].before;
            item.readBack = item.status;
            item.status = ReadStatus::kRolledBack;
            item.holds = before.status;
            item.value = before.status == ReadStatus::kVerified ? before.value : Bytes {};
            item.heldBy = before.heldBy;
        }
        throw ProvisionFailure {"read-back of " + failed + "; every item was restored to what it held before",
                                std::move(result)};
    }
    batch.Commit();
    return result;
}

}  // namespace facdata
