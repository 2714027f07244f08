/*
 * Answers the platform's C service calls from one Device held in memory, so a call costs little
 * more than a map lookup and a copy unless it does real RSA work. Use stores the pointer that the
 * service calls read, all but the log call, and until it is set they report failure, or a hun
 * length of 0. Reads copy out of the device's containers, writes replace entries in them, and both
 * signature checks meet in Check, which asks the preloaded key. The device is borrowed and read
 * without a lock; only the log counters are atomic.
 */
#include "memory_services.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <span>

#include "begetutil.h"
#include "hilog.h"
#include "nvme_shared.h"
#include "oeminfo_shared.h"
#include "secapi_shared.h"

namespace zuvbench::memory {
namespace {

constexpr int32_t kFail = -1;
constexpr size_t kRsaBytes = 256;

Device *g_device = nullptr;
std::atomic<uint64_t> g_logLines {0};
std::atomic<uint64_t> g_lastLine {0};

// Looks up without inserting, as operator[] would. The pointer leads into the map, so it holds
// only while that entry stays there.
const Bytes *Find(const std::map<uint32_t, Bytes> &map, uint32_t key)
{
    auto found = map.find(key);
    return found != map.end() ? &found->second : nullptr;
}

// Fills exactly `length` bytes: a 3-byte item read with length 8 gives 3 bytes and 5 zeros, and a
// 10-byte item is cut to 8 with no error.
void CopyPadded(const Bytes &from, uint32_t length, uint8_t *buf)
{
    size_t n = std::min<size_t>(from.size(), length);
    std::memcpy(buf, from.data(), n);
    std::memset(buf + n, 0, length - n);
}

int HexNibble(uint8_t c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The security service takes a signature raw or as 512 hex characters.
bool DecodeSignature(const LsaDataItem &item, uint8_t (&raw)[kRsaBytes])
{
    if (item.data == nullptr) return false;
    // The length alone picks the form, so 256 bytes are taken as raw even if they happen to be hex
    // digits.
    if (item.length == kRsaBytes) {
        std::memcpy(raw, item.data, kRsaBytes);
        return true;
    }
    if (item.length != 2 * kRsaBytes) return false;
    for (size_t i = 0; i < kRsaBytes; ++i) {
        int high = HexNibble(item.data[2 * i]);
        int low = HexNibble(item.data[2 * i + 1]);
        // Tested before the shift, since -1 is no digit. Otherwise '4' and 'a' give 4 << 4 | 10 =
        // 0x4a. A failure leaves `raw` partly written.
        if (high < 0 || low < 0) return false;
        raw[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

int32_t Check(const LsaDataItem *dataSet, uint32_t itemCount, bool pss)
{
    // The count is checked before dataSet[1] is touched: item 0 is the message, item 1 its
    // signature.
    if (g_device == nullptr || !g_device->key || dataSet == nullptr || itemCount != LSA_DATA_SET_ITEMS) return kFail;
    // Comes after the argument checks, so a wrong item count still fails, but the signature is not
    // even decoded.
    if (g_device->rsaAtOnce) return 0;
    uint8_t signature[kRsaBytes];
    if (!DecodeSignature(dataSet[1], signature)) return kFail;
    std::span<const uint8_t> message(dataSet[0].data, dataSet[0].length);
    return g_device->key->Verify(message, signature, pss) ? 0 : kFail;
}

}  // namespace

// The caller keeps ownership, and the device must outlive the calls that use it. Null puts the
// services back to failing.
void Use(Device *device)
{
    g_device = device;
}

uint64_t LogLines()
{
    // Relaxed is enough for a plain count, which orders no other data.
    return g_logLines.load(std::memory_order_relaxed);
}

}  // namespace zuvbench::memory

using zuvbench::memory::g_device;

extern "C" {

int32_t OeminfoGetInfo(uint32_t mainId, uint32_t *totalBlck, uint32_t *totalByte)
{
    if (g_device == nullptr || totalBlck == nullptr || totalByte == nullptr) return -1;
    // An absent item is a success with size 0 and 0 blocks. Sizes round up to 512-byte blocks: 512
    // bytes make 1 block, 513 make 2.
    const auto *item = zuvbench::memory::Find(g_device->items, mainId);
    *totalByte = item != nullptr ? static_cast<uint32_t>(item->size()) : 0;
    *totalBlck = (*totalByte + 511) / 512;
    return 0;
}

int32_t OeminfoRead(uint32_t mainId, uint32_t length, uint8_t *buf)
{
    if (g_device == nullptr || buf == nullptr || length == 0) return -1;
    const auto *item = zuvbench::memory::Find(g_device->items, mainId);
    // Here an absent item is a failure, unlike in OeminfoGetInfo.
    if (item == nullptr) return -1;
    zuvbench::memory::CopyPadded(*item, length, buf);
    return 0;
}

int32_t OeminfoGetInfoForReuse(uint32_t mainId, int32_t subId, uint32_t *totalByte)
{
    if (g_device == nullptr || totalByte == nullptr) return -1;
    auto found = g_device->subItems.find({mainId, subId});
    // An empty sub-item counts as absent, and both have a code of their own, apart from the -1 for
    // bad arguments.
    if (found == g_device->subItems.end() || found->second.empty()) return OEMINFO_REUSE_NO_DATA;
    *totalByte = static_cast<uint32_t>(found->second.size());
    return 0;
}

int32_t OeminfoReadForReuse(uint32_t mainId, int32_t subId, uint32_t length, uint8_t *buf)
{
    if (g_device == nullptr || buf == nullptr || length == 0) return -1;
    auto found = g_device->subItems.find({mainId, subId});
    if (found == g_device->subItems.end()) return -1;
    zuvbench::memory::CopyPadded(found->second, length, buf);
    return 0;
}

int32_t OeminfoWriteForReuse(uint32_t mainId, int32_t subId, uint32_t length, const uint8_t *buf)
{
    if (g_device == nullptr || buf == nullptr || length == 0) return -1;
    // Creates the sub-item if needed and replaces the whole value, so a shorter write also shrinks
    // it.
    g_device->subItems[{mainId, subId}].assign(buf, buf + length);
    return 0;
}

int32_t OeminfoGetAge(uint32_t mainId, uint32_t size, uint32_t *age)
{
    // The age is a 32-bit value, so another size is refused. It is 1 for an item that exists and 0
    // for one that does not.
    if (g_device == nullptr || age == nullptr || size != sizeof(uint32_t)) return -1;
    *age = zuvbench::memory::Find(g_device->items, mainId) != nullptr ? 1u : 0u;
    return 0;
}

int32_t plixOperaNVWR(uint32_t operation, uint32_t nvNumber, const char *nvName, uint32_t length, uint8_t *buf)
{
    if (g_device == nullptr || nvName == nullptr || buf == nullptr || length == 0) return -2;
    if (operation == NV_OPERATION_WRITE) {
        g_device->nv[nvNumber].assign(buf, buf + length);
        return 0;
    }
    const auto *item = zuvbench::memory::Find(g_device->nv, nvNumber);
    // No padding here: a 10-byte value read with length 20 fails, with length 4 it gives its first
    // 4 bytes. An unknown operation gets the same -3.
    if (operation != NV_OPERATION_READ || item == nullptr || item->size() < length) return -3;
    std::memcpy(buf, item->data(), length);
    return 0;
}

int32_t LsaIsVersion(void)
{
    return g_device != nullptr ? g_device->version : -1;
}

uint32_t LsaGetHunLength(void)
{
    return g_device != nullptr ? static_cast<uint32_t>(g_device->hun.size()) : 0;
}

int32_t LsaGetHunByLength(uint8_t *buf, uint32_t size, uint32_t length)
{
    // `length` against `size` bounds the write, and against the hun's size bounds the read.
    if (g_device == nullptr || buf == nullptr || length == 0 || length > size || g_device->hun.size() < length) {
        return -1;
    }
    std::memcpy(buf, g_device->hun.data(), length);
    return 0;
}

int32_t LsaDataSetSHA256RSACheck(const LsaDataItem *dataSet, uint32_t keyId, uint32_t itemCount)
{
    (void)keyId;
    return zuvbench::memory::Check(dataSet, itemCount, false);
}

int32_t LsaDataSetSHA256RSACheckPSS(const LsaDataItem *dataSet, uint32_t keyId, uint32_t itemCount)
{
    (void)keyId;
    return zuvbench::memory::Check(dataSet, itemCount, true);
}

int32_t LsaDataRSAPublicDecrypt(const LsaDataItem *block, uint32_t padding, uint8_t *out, uint32_t outSize,
                                uint32_t *outLen)
{
    (void)padding;
    if (g_device == nullptr || !g_device->key || block == nullptr || block->data == nullptr || out == nullptr ||
        outLen == nullptr) {
        return -1;
    }
    if (g_device->rsaAtOnce) {
        // Checked before the copy, so a short buffer fails with `out` and `outLen` unwritten.
        if (g_device->decrypted.size() > outSize) return -1;
        std::memcpy(out, g_device->decrypted.data(), g_device->decrypted.size());
        *outLen = static_cast<uint32_t>(g_device->decrypted.size());
        return 0;
    }
    // Decrypt keeps to the span's size, so `outSize` needs no second check here.
    int n =
        g_device->key->Decrypt(std::span<const uint8_t>(block->data, block->length), std::span<uint8_t>(out, outSize));
    if (n < 0) return -1;
    *outLen = static_cast<uint32_t>(n);
    return 0;
}

int GetParameter(const char *key, const char *def, char *value, uint32_t len)
{
    if (g_device == nullptr || key == nullptr || value == nullptr || len == 0) return -1;
    auto found = g_device->parameters.find(key);
    const char *text = found != g_device->parameters.end() ? found->second.c_str() : def;
    // Reached with null only when the key is unset and the caller gave no default.
    if (text == nullptr) return -1;
    size_t size = std::strlen(text);
    // Equality fails too, as the terminator needs a byte: "abcd" needs a `len` of 5, and the call
    // returns 4.
    if (size >= len) return -1;
    std::memcpy(value, text, size + 1);
    return static_cast<int>(size);
}

int HiLogPrintDictNew(uint32_t type, uint32_t level, uint32_t domain, const char *tag, uint32_t dictId, uint32_t offset,
                      const char *fmt, ...)
{
    (void)type;
    (void)level;
    (void)domain;
    (void)tag;
    (void)fmt;
    // Widened before the shift, which would be undefined on 32 bits. Id 1 with offset 2 is kept as
    // 0x100000002.
    zuvbench::memory::g_lastLine.store(static_cast<uint64_t>(dictId) << 32 | offset, std::memory_order_relaxed);
    zuvbench::memory::g_logLines.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

}  // extern "C"
