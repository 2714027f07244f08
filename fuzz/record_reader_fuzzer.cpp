// Arbitrary bytes as the stored record of a signed item, read through the exported reader.
// Byte 0 picks the item and the security service's version: bit 0 the layout ("MACBT",
// fixed; "TMMI", variable), bit 1 version 2 (the PSS catalogue). The rest is the item.
//
// No input can forge a signature, so the reader may succeed only on a genuine record of
// the seed corpus for the same item, followed by any bytes (those after the random field
// are not read); the signature's hex digits may change case, since either case spells
// the same signature.
#include <cctype>
#include <cstring>
#include <string_view>
#include <utility>

#include "fuzz_device.h"
#include "test_records.h"
#include "zuvevuzevirerer_shared.h"

namespace {

using zuvfuzz::Bytes;
using zuvfuzz::Require;

constexpr size_t kSignatureChars = 512;

struct Item {
    const char *tag;
    bool fixed;
};
constexpr Item kItems[2] = {{"MACBT", true}, {"TMMI", false}};

struct Genuine {
    Bytes record;
    size_t signature;  // offset of the signature's hex text
};

std::vector<Genuine> g_genuine[2];
int32_t g_version = 0;

const FacSignDataItem &Row(const char *tag)
{
    FacSignDataTblInfo info {};
    Require(GetFacSignDataTblInfo(&info) == 0, "catalogue");
    for (uint32_t i = 0; i < info.tblLen; ++i) {
        if (std::strcmp(info.tblPtr[i].funcTag, tag) == 0) return info.tblPtr[i];
    }
    Require(false, "catalogue row");
    __builtin_unreachable();
}

struct Outcome {
    int32_t ret;
    uint32_t isConst;
    uint32_t valueLen;
    Bytes out;
};

Outcome Read(uint8_t selector, std::span<const uint8_t> item)
{
    const zuvtest::TempDevice &device = zuvfuzz::Device(zuvtest::TestHun());
    int32_t version = (selector & 2) != 0 ? 2 : 1;
    if (version != g_version) {
        device.SetVersion(version);
        g_version = version;
    }
    const Item &which = kItems[selector & 1];
    const FacSignDataItem &row = Row(which.tag);
    const Bytes bytes = zuvfuzz::ToBytes(item);
    if (row.subId < 0) {
        device.WriteItem(row.mainId, bytes);
    } else {
        device.WriteSubItem(row.mainId, row.subId, bytes);
    }
    FacSignDataReqInfo req {};
    std::string_view signType = version == 2 ? "RSA2048_SHA256_PSS" : "RSA2048_SHA256_PKCS1V15";
    std::memcpy(req.funcTag, which.tag, std::strlen(which.tag));
    std::memcpy(req.signType, signType.data(), signType.size());
    req.funcTagLen = static_cast<uint32_t>(std::strlen(which.tag));
    req.signTypeLen = static_cast<uint32_t>(signType.size());
    Outcome outcome {0, 7, 7, Bytes(1024, 0xEE)};
    DataBuff out {outcome.out.data(), static_cast<uint32_t>(outcome.out.size())};
    outcome.ret = GetOriginalDataByFunTagAndSignType(&req, &out, &outcome.isConst, &outcome.valueLen);
    return outcome;
}

// Where the signature's text starts in a genuine record of the layout.
size_t SignatureOffset(const Bytes &record, bool fixed)
{
    if (fixed) return 12;
    size_t digits = std::strlen(reinterpret_cast<const char *>(record.data()));
    return digits + 1 + std::stoul(std::string(record.begin(), record.begin() + static_cast<long>(digits))) + 4;
}

bool Extends(std::span<const uint8_t> item, const Genuine &genuine)
{
    if (item.size() < genuine.record.size()) return false;
    for (size_t i = 0; i < genuine.record.size(); ++i) {
        bool inSignature = i >= genuine.signature && i < genuine.signature + kSignatureChars;
        uint8_t got = inSignature ? static_cast<uint8_t>(std::tolower(item[i])) : item[i];
        if (got != genuine.record[i]) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    for (const Bytes &seed : zuvfuzz::Seeds("record_reader")) {
        if (seed.empty()) continue;
        std::span<const uint8_t> item(seed.begin() + 1, seed.end());
        if (Read(seed[0], item).ret != 0) continue;
        Bytes record(item.begin(), item.end());
        size_t signature = SignatureOffset(record, kItems[seed[0] & 1].fixed);
        g_genuine[seed[0] & 1].push_back({std::move(record), signature});
    }
    // Each layout has a genuine record under each padding.
    Require(g_genuine[0].size() >= 2 && g_genuine[1].size() >= 2, "seed corpus holds genuine records");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) return 0;
    std::span<const uint8_t> item(data + 1, size - 1);
    const Outcome outcome = Read(data[0], item);
    Require(outcome.ret == 0 || outcome.ret == -1, "result is 0 or -1");
    if (outcome.ret != 0) {
        Require(outcome.isConst == 7 && outcome.valueLen == 7, "out-parameters untouched on failure");
        return 0;
    }
    const auto &genuine = g_genuine[data[0] & 1];
    bool known = false;
    for (const Genuine &g : genuine) known = known || Extends(item, g);
    Require(known, "success only for a genuine record");
    const bool fixed = kItems[data[0] & 1].fixed;
    Require(outcome.isConst == (fixed ? 1u : 0u), "layout reported");
    size_t valueAt = fixed ? 0 : std::strlen(reinterpret_cast<const char *>(item.data())) + 1;
    Require(outcome.valueLen <= outcome.out.size() &&
                std::memcmp(outcome.out.data(), item.data() + valueAt, outcome.valueLen) == 0 &&
                outcome.out[outcome.valueLen] == 0xEE,
            "the value and nothing more is copied out");
    return 0;
}
