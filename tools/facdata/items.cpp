#include "items.h"

#include <cstring>
#include <functional>

#include "device.h"
#include "factory/records.h"

namespace facdata {
namespace {

constexpr size_t kRandomLen = 16;
constexpr size_t kMaxFieldLen = zuvfactory::kMaxFieldLen;
constexpr uint32_t kSignatureHexLen = 512;

bool IsNalCharacter(char c)
{
    return (c >= '0' && c <= '9') || c == ',' || c == '-' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

using Reader = std::function<int32_t(char *, uint32_t)>;

// The library's own readers, with the buffer each is given.
struct OwnReader {
    const char *tag;
    uint32_t bufLen;
    Reader read;
};

const OwnReader kOwnReaders[] = {
    {"MACBT", 12, ReadBtAddress},       {"MACWLAN", 12, ReadWifiAddress},  {"SN", 16, ReadSnNumber},
    {"UDID", 64, ReadUdidNumber},       {"BSN", 16, ReadBsnNumber},        {"LANMAC", 12, ReadLanMacAddress},
    {"NAL", 256, ReadNalNumber},        {"DDC", 16, ReadDdcNumber},        {"MACWLAN2", 12, ReadWifi2Address},
    {"MACSLE", 12, ReadSleAddress},     {"MACBT2", 12, ReadBt2Address},    {"MACGT", 12, ReadGTAddress},
};

ReadStatus ReadThroughLibrary(const FacSignDataItem &row, Bytes &value)
{
    for (const OwnReader &reader : kOwnReaders) {
        if (std::strcmp(reader.tag, row.funcTag) != 0) continue;
        Bytes buf(reader.bufLen + 1, 0);
        if (reader.read(reinterpret_cast<char *>(buf.data()), reader.bufLen) != 0) return ReadStatus::kRefused;
        // Fixed-length values fill their buffer; the NAL number ends at its first zero.
        size_t len = row.tarValueLen != 0 ? row.tarValueLen : std::strlen(reinterpret_cast<char *>(buf.data()));
        value.assign(buf.begin(), buf.begin() + static_cast<long>(len));
        return ReadStatus::kVerified;
    }
    FacSignDataReqInfo request {};
    std::strncpy(request.signType, row.signType, sizeof(request.signType) - 1);
    std::strncpy(request.funcTag, row.funcTag, sizeof(request.funcTag) - 1);
    request.signTypeLen = static_cast<uint32_t>(std::strlen(request.signType));
    request.funcTagLen = static_cast<uint32_t>(std::strlen(request.funcTag));
    Bytes buf(kMaxFieldLen);
    DataBuff out {buf.data(), static_cast<uint32_t>(buf.size())};
    uint32_t valueLen = 0;
    if (GetOriginalDataByFunTagAndSignType(&request, &out, nullptr, &valueLen) != 0) return ReadStatus::kRefused;
    value.assign(buf.begin(), buf.begin() + valueLen);
    return ReadStatus::kVerified;
}

}  // namespace

std::vector<const FacSignDataItem *> Catalogue()
{
    FacSignDataTblInfo info {};
    if (GetFacSignDataTblInfo(&info) != 0) throw Failure {"the library has no catalogue"};
    std::vector<const FacSignDataItem *> rows;
    for (uint32_t i = 0; i < info.tblLen; ++i) rows.push_back(&info.tblPtr[i]);
    return rows;
}

const FacSignDataItem &RowOf(const std::string &tag)
{
    for (const FacSignDataItem *row : Catalogue()) {
        if (tag == row->funcTag) return *row;
    }
    throw UsageError {"no catalogue item has the tag " + tag};
}

Scheme DeviceScheme()
{
    return std::strcmp(Catalogue().front()->signType, "RSA2048_SHA256_PSS") == 0 ? Scheme::kPss : Scheme::kPkcs1;
}

Bytes StoredValue(const FacSignDataItem &row, const std::string &given)
{
    if (std::strcmp(row.funcTag, "NAL") != 0) return Bytes(given.begin(), given.end());
    for (char c : given) {
        if (!IsNalCharacter(c)) throw Failure {"a NAL number holds only digits, letters, ',' and '-'"};
    }
    std::string hex = HexOf(Bytes(given.begin(), given.end()));
    return Bytes(hex.begin(), hex.end());
}

void CheckValue(const FacSignDataItem &row, const Bytes &value)
{
    if (row.tarValueLen != 0 && value.size() != row.tarValueLen) {
        throw Failure {std::string(row.funcTag) + " takes exactly " + std::to_string(row.tarValueLen) + " bytes, not " +
                       std::to_string(value.size())};
    }
    if (value.empty() || value.size() > kMaxFieldLen) {
        throw Failure {std::string(row.funcTag) + " takes 1 to 999 bytes, not " + std::to_string(value.size())};
    }
    if (row.originalDataCheck != nullptr &&
        row.originalDataCheck(reinterpret_cast<const char *>(value.data()), static_cast<uint32_t>(value.size())) != 0) {
        throw Failure {std::string(row.funcTag) + ": the value does not have the form its item requires"};
    }
}

Bytes StoredRecord(const PrivateKey &key, Scheme scheme, const FacSignDataItem &row, const Bytes &value,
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

void Provision(const PrivateKey &key, Scheme scheme, const std::vector<std::pair<std::string, std::string>> &items)
{
    if (scheme == Scheme::kPss && DeviceScheme() != Scheme::kPss) {
        throw Failure {"this device checks PKCS#1 v1.5 signatures only (its security service's version is not 2)"};
    }
    struct Pending {
        const FacSignDataItem *row;
        Bytes record;
    };
    std::vector<Pending> pending;
    Bytes hun = DeviceHun32();
    for (const auto &[tag, given] : items) {
        const FacSignDataItem &row = RowOf(tag);
        Bytes value = StoredValue(row, given);
        CheckValue(row, value);
        pending.push_back({&row, StoredRecord(key, scheme, row, value, hun, RandomBytes(kRandomLen))});
    }
    for (const Pending &item : pending) WriteItem(item.row->mainId, item.row->subId, item.record);
}

const char *StatusName(ReadStatus status)
{
    switch (status) {
        case ReadStatus::kVerified: return "verified";
        case ReadStatus::kAbsent: return "absent";
        case ReadStatus::kRefused: return "refused";
    }
    return "?";
}

ReadResult ReadSigned(const FacSignDataItem &row)
{
    ReadResult result {row.funcTag, ReadStatus::kAbsent, {}};
    if (!ItemPresent(row.mainId, row.subId)) return result;
    result.status = ReadThroughLibrary(row, result.value);
    return result;
}

}  // namespace facdata
