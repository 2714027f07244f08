#include "facdata/agent/items.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <span>

#include "factory/hex_text.h"
#include "factory/signed_records.h"
#include "zuvevuzevirerer_shared.h"
#include "facdata/agent/library_lines.h"
#include "facdata/agent/record_check.h"
#include "facdata/common/errors.h"
#include "facdata/common/output.h"
#include "facdata/rules/tags.h"

namespace facdata {
namespace {

using zuvfactory::kMaxFieldLen;

using Reader = int32_t (*)(char *, uint32_t);

// The library's own readers; the buffer each is given is the tag table's.
struct OwnReader {
    std::string_view tag;
    Reader read;
};

constexpr OwnReader kOwnReaders[] = {
    {"MACBT", ReadBtAddress},       {"MACWLAN", ReadWifiAddress},  {"SN", ReadSnNumber},       {"UDID", ReadUdidNumber},
    {"BSN", ReadBsnNumber},         {"LANMAC", ReadLanMacAddress}, {"NAL", ReadNalNumber},     {"DDC", ReadDdcNumber},
    {"MACWLAN2", ReadWifi2Address}, {"MACSLE", ReadSleAddress},    {"MACBT2", ReadBt2Address}, {"MACGT", ReadGTAddress},
};

// A tag has a reader of its own here exactly when the tag table gives its reader a buffer.
constexpr bool ReadersMatchTheTable()
{
    for (const TagRow &row : kTagRows) {
        bool listed = false;
        for (const OwnReader &reader : kOwnReaders) listed = listed || reader.tag == row.tag;
        if (listed != (row.readerLen != 0)) return false;
    }
    return std::size(kOwnReaders) <= kTagRows.size();
}
static_assert(ReadersMatchTheTable(), "the library's own readers are the tag table's rows with a reader buffer");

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
        if (reader.tag != row.funcTag) continue;
        uint32_t bufLen = FindTag(reader.tag)->readerLen;
        Bytes buf(bufLen + 1, 0);
        if (reader.read(reinterpret_cast<char *>(buf.data()), bufLen) != 0) return false;
        // Fixed-length values fill their buffer; the NAL number ends at its first zero.
        size_t len = row.tarValueLen != 0 ? row.tarValueLen : std::strlen(reinterpret_cast<char *>(buf.data()));
        value.assign(buf.begin(), buf.begin() + static_cast<long>(len));
        return true;
    }
    return ReadByRequest(row, value);
}

// What an item holds as the store gives it, for the agent's own checks: its bytes, or why
// they could not be read.
struct Stored {
    std::optional<Bytes> bytes;
    std::string problem;
};

// Whether a read also runs the agent's own checks of what is stored.
enum class Explain { kYes, kNo };

// Reads with the library's lines collected, then (with Explain::kYes) says through the
// agent's own checks of what is stored which check of the security service passed, or why
// the read was refused.
template <typename Read>
ReadResult Observed(const FacSignDataItem &row, Explain explain, Read read, const std::function<Stored()> &stored)
{
    ReadResult result(row);
    OperationLog log;
    bool verified = read(result.value);
    result.log = log.Take();
    result.status = verified ? ReadStatus::kVerified : ReadStatus::kRefused;
    if (explain == Explain::kNo) return result;
    Stored held = stored();
    if (verified) {
        SchemeFound found = held.bytes ? FindScheme(row, *held.bytes) : SchemeFound {};
        result.scheme = found.scheme;
        result.fallback = found.fallback;
    } else {
        result.reason = held.bytes              ? RefusalOf(row, *held.bytes)
                        : !held.problem.empty() ? held.problem
                                                : "the item holds nothing";
    }
    return result;
}

}  // namespace

StoreKey StoreKeyOf(const FacSignDataItem &row)
{
    return {StoreKey::Kind::kOeminfo, row.mainId, row.subId};
}

namespace {

// An item read with `read`; refused for this tag but verified for a tag sharing its item,
// it is absent, held by that tag. `stored` is what the store held for it.
template <typename Read>
ReadResult ReadItem(const FacSignDataItem &row, std::optional<Bytes> &stored, Explain explain, Read read)
{
    stored = ReadStored(StoreKeyOf(row));
    if (!stored) return ReadResult(row);
    ReadResult result = Observed(row, explain, read, [&] { return Stored {stored, ""}; });
    if (result.status != ReadStatus::kRefused) return result;
    for (const FacSignDataItem *other : Sharers(row)) {
        Bytes ignored;
        if (ReadByRequest(*other, ignored)) {
            result.status = ReadStatus::kAbsent;
            result.heldBy = other->funcTag;
            result.reason.clear();
        }
    }
    return result;
}

}  // namespace

ReadResult ReadSigned(const FacSignDataItem &row)
{
    std::optional<Bytes> stored;
    return ReadItem(row, stored, Explain::kYes, [&](Bytes &value) { return ReadThroughLibrary(row, value); });
}

CurrentItem ReadCurrent(const FacSignDataItem &row)
{
    // The signed-record reader itself: another session may have written the item after
    // this one's last read, and the cached readers might answer from memory.
    CurrentItem current {ReadResult(row), std::nullopt};
    current.read = ReadItem(row, current.stored, Explain::kNo, [&](Bytes &value) { return ReadByRequest(row, value); });
    if (current.read.status == ReadStatus::kVerified && std::strcmp(row.funcTag, "NAL") == 0) {
        // The NAL number is shown decoded, as its own reader gives it; left as stored when
        // it is not hex: the NAL reader's own checks decide on that.
        auto decoded = zuvfactory::DecodeHex(std::span<const uint8_t>(current.read.value));
        if (decoded) current.read.value = *decoded;
    }
    return current;
}

ReadResult ReadBack(const FacSignDataItem &row, const Bytes &value)
{
    // The signed-record reader itself: the cached readers might answer from memory.
    ReadResult read = Observed(
        row, Explain::kYes, [&](Bytes &got) { return ReadByRequest(row, got); },
        [&] {
            try {
                return Stored {ReadStored(StoreKeyOf(row)), ""};
            } catch (const Failure &e) {
                return Stored {std::nullopt, e.message};
            }
        });
    if (read.status == ReadStatus::kVerified && read.value != value) {
        read.status = ReadStatus::kRefused;
        read.reason = "the value read back differs from the value written";
    }
    return read;
}

}  // namespace facdata
