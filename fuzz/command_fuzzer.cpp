// Hex text as a factory command's RSA proof, down the whole command path: the text to a
// container, the container to its three elements, the container's PSS check, and the
// check of each command name. Every stage is compared with a plain reading of its format,
// and since no input can forge a signature, a check may pass only for the bytes of a
// genuine proof from the seed corpus (in either case of hex digit).
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_device.h"
#include "zuvevuzevirerer_shared.h"

namespace {

using zuvfuzz::Bytes;
using zuvfuzz::Require;

constexpr const char *kPssNames[] = {"^MMIAUTOV1", "^mmiautov1"};
constexpr const char *kPkcsNames[] = {"^MMIAUTORUN", "^UTAPKAUTORUN", "^utapkautorun"};

std::vector<Bytes> g_genuineContainers;  // decoded
std::vector<Bytes> g_genuineBlocks;

Bytes Expected()
{
    Bytes value = zuvfuzz::kDecode;
    value.insert(value.end(), zuvfuzz::kCommandHun.begin(), zuvfuzz::kCommandHun.end());
    value.resize(9, 0);
    return value;
}

bool IsHexDigit(uint8_t c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The container's elements when it is well formed: head 0xFD, a 16-bit little-endian body
// length equal to what follows, then elements 1, 2 and 3, each non-empty, filling it.
bool ReadContainer(const Bytes &bin, std::vector<Bytes> *values)
{
    if (bin.size() < 3 || bin[0] != 0xFD || size_t(bin[1] | bin[2] << 8) + 3 != bin.size()) return false;
    size_t offset = 3;
    for (uint8_t type = 1; type <= 3; ++type) {
        if (offset + 3 > bin.size() || bin[offset] != type) return false;
        size_t len = bin[offset + 1] | bin[offset + 2] << 8;
        offset += 3;
        if (len == 0 || offset + len > bin.size()) return false;
        values->emplace_back(bin.begin() + static_cast<long>(offset), bin.begin() + static_cast<long>(offset + len));
        offset += len;
    }
    return offset == bin.size();
}

bool Known(const std::vector<Bytes> &genuine, const Bytes &bin)
{
    for (const Bytes &g : genuine) {
        if (g == bin) return true;
    }
    return false;
}

int32_t Check(const char *name, const uint8_t *text, size_t size)
{
    return CheckRsaValidity(name, reinterpret_cast<const char *>(text), static_cast<uint32_t>(size),
                            zuvfuzz::kDecode.data(), static_cast<uint32_t>(zuvfuzz::kDecode.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zuvfuzz::Device(zuvfuzz::kCommandHun);
    for (const Bytes &seed : zuvfuzz::Seeds("command")) {
        Bytes bin = zuvfuzz::DecodeHex(seed);
        if (Check(kPssNames[0], seed.data(), seed.size()) == 0) g_genuineContainers.push_back(bin);
        if (Check(kPkcsNames[0], seed.data(), seed.size()) == 0) g_genuineBlocks.push_back(bin);
    }
    Require(!g_genuineContainers.empty() && !g_genuineBlocks.empty(), "seed corpus holds genuine proofs");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 0x20000) return 0;
    // A trailing odd digit is not part of the text's bytes.
    const size_t even = size & ~size_t {1};
    // The conversion takes at most 24576 bytes.
    bool clean = size >= 2 && size / 2 <= 0x6000;
    for (size_t i = 0; i < even && clean; ++i) clean = IsHexDigit(data[i]);
    const Bytes bin = clean ? zuvfuzz::DecodeHex({data, even}) : Bytes {};

    DataBuff tlv {nullptr, 0};
    int32_t converted = ConvertTlvStrToBin(reinterpret_cast<const char *>(data), static_cast<uint32_t>(size), &tlv);
    Require(converted == (clean ? 0 : -1), "text converts exactly when it is hex");
    int32_t pssResult = -1;
    if (converted == 0) {
        Require(tlv.bufLen == bin.size() && std::memcmp(tlv.buf, bin.data(), bin.size()) == 0, "container bytes");

        std::vector<Bytes> values;
        bool wellFormed = ReadContainer(bin, &values);
        TlvItem items[3] = {};
        int32_t parsed = ParseTlvInfoToArray(&tlv, items, 3);
        Require(parsed == (wellFormed ? 0 : -1), "container parses exactly when well formed");
        for (size_t i = 0; i < 3; ++i) {
            if (parsed != 0) {
                Require(items[i].info == nullptr, "nothing kept on failure");
                continue;
            }
            Require(items[i].type == i + 1 && items[i].len == values[i].size() &&
                        std::memcmp(items[i].info, values[i].data(), values[i].size()) == 0,
                    "elements");
        }
        FreeBuffForTlvInfo(items, 3);

        const Bytes word = zuvtest::ToBytes("MMIAUTOV1");
        const Bytes expected = Expected();
        const DataBuff cmdWord {const_cast<uint8_t *>(word.data()), static_cast<uint32_t>(word.size())};
        const DataBuff plaintext {const_cast<uint8_t *>(expected.data()), static_cast<uint32_t>(expected.size())};
        pssResult = ParseAndCheckTlvDataVaild(&tlv, &cmdWord, &plaintext, 0, 2);
        Require(pssResult == 0 || pssResult == -1, "result is 0 or -1");
        Require(pssResult != 0 || Known(g_genuineContainers, bin), "a container passes only when genuine");
        std::free(tlv.buf);
    } else {
        Require(tlv.buf == nullptr, "no block on failure");
    }

    // The PSS command checks exactly the container above; the two PKCS commands agree.
    for (const char *name : kPssNames) Require(Check(name, data, size) == pssResult, "PSS command check");
    int32_t pkcs = Check(kPkcsNames[0], data, size);
    Require(pkcs == 0 || pkcs == -1, "result is 0 or -1");
    Require(pkcs != 0 || (clean && Known(g_genuineBlocks, bin)), "a block passes only when genuine");
    for (const char *name : kPkcsNames) Require(Check(name, data, size) == pkcs, "PKCS command checks agree");
    Require(Check("^MMIAUTO", data, size) == -1, "an unknown command fails");
    return 0;
}
