// Security service on the simulated device: "security/public.pem" is the device's
// RSA-2048 public key, "security/version" its version, "security/hun" the hun bytes and
// "security/hun-length" an optional override of the length it reports.
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <openssl/rsa.h>

#include "factory/hex_text.h"
#include "factory/verify.h"
#include "key_cache.h"
#include "secapi_shared.h"
#include "zuvsim.h"

namespace {

// Serves version, hun and RSA requests from the device's files. Both signature checks run through
// VerifySha256, which validates the data set, gets the key from DeviceKey, brings the signature to
// raw form with DecodeSignature and hands both to the verifier for the padding in use.
// LsaDataRSAPublicDecrypt takes the same key but drives OpenSSL itself. Each exported call asks
// zuvsim::Enter first, and a forced result ends it before its arguments are checked. Keys belong
// to the cache behind LoadPublicKey, so nothing here frees them.
constexpr int32_t kFail = -1;
constexpr int32_t kNoDevice = -2;
constexpr int32_t kBadArgument = -3;
constexpr int32_t kNoKey = -4;
constexpr int32_t kBadSignature = -5;
constexpr int32_t kTooLong = -6;

constexpr int32_t kDefaultVersion = 1;
// 2048 bits / 8: the size of a raw signature and of the block that LsaDataRSAPublicDecrypt takes.
constexpr size_t kRsaBytes = 256;
constexpr int kPssSaltLen = 32;  // the digest's length; other salt lengths are refused

// A signature comes raw (256 bytes) or as 512 hexadecimal characters.
std::optional<std::array<uint8_t, kRsaBytes>> DecodeSignature(const LsaDataItem &item)
{
    std::array<uint8_t, kRsaBytes> raw {};
    if (item.data == nullptr) return std::nullopt;
    // The length alone picks the form: 256 bytes are taken as raw even if they all look like hex
    // digits, 512 are decoded as hex, and 300 are refused.
    if (item.length == kRsaBytes) {
        std::memcpy(raw.data(), item.data, kRsaBytes);
        return raw;
    }
    if (item.length != 2 * kRsaBytes) return std::nullopt;
    if (!zuvfactory::DecodeHexInto({item.data, item.length}, raw)) return std::nullopt;
    return raw;
}

// Both reserved fields must be zero, so a caller has to clear the whole item before filling it in;
// otherwise the call ends in kBadArgument.
bool ItemIsClean(const LsaDataItem &item)
{
    return item.reserved0 == 0 && item.reserved1 == 0;
}

// The device key, or the result that tells why there is none. One open and fstat of the
// key file when it is there; the device directory is looked at only when it is not.
zuvsim::PublicKey DeviceKey(uint32_t keyId, int32_t *missing)
{
    // An unknown key id is handled like an absent key file: kNoKey when there is a device,
    // kNoDevice when there is none.
    zuvsim::PublicKey key = keyId == LSA_KEY_DEVICE ? zuvsim::LoadPublicKey("security/public.pem") : nullptr;
    if (!key) *missing = zuvsim::DeviceDir() ? kNoKey : kNoDevice;
    return key;
}

// An empty result means either no readable file or text that is not a number; callers tell the two
// apart by *state.
std::optional<int64_t> DecimalFile(std::string_view relative, zuvsim::FileState *state)
{
    std::vector<uint8_t> bytes;
    *state = zuvsim::ReadDeviceFile(relative, bytes, 64);
    return *state == zuvsim::FileState::kFound ? zuvsim::ParseDecimal(bytes) : std::nullopt;
}

int32_t VerifySha256(const LsaDataItem *dataSet, uint32_t keyId, uint32_t itemCount, bool pss)
{
    if (dataSet == nullptr || itemCount != LSA_DATA_SET_ITEMS) return kBadArgument;
    // The order is fixed: the message comes first and its signature second.
    const LsaDataItem &data = dataSet[0];
    const LsaDataItem &sign = dataSet[1];
    // An empty message may have a null pointer; a null pointer with a length is refused.
    if (!ItemIsClean(data) || !ItemIsClean(sign) || (data.data == nullptr && data.length != 0)) return kBadArgument;
    int32_t missing = kNoKey;
    zuvsim::PublicKey key = DeviceKey(keyId, &missing);
    // The key is settled before the signature is decoded, so a missing key is reported even when
    // the signature is malformed too.
    if (!key) return missing;
    auto signature = DecodeSignature(sign);
    // A signature of the wrong form gives the same code as one that does not verify.
    if (!signature) return kBadSignature;

    std::span<const uint8_t> message(data.data, data.length);
    bool valid = pss ? zuvfactory::VerifyPss(key, message, *signature, kPssSaltLen)
                     : zuvfactory::VerifyPkcs1(key, message, *signature);
    return valid ? 0 : kBadSignature;
}

}  // namespace

extern "C" {

int32_t LsaIsVersion(void)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_LSA_IS_VERSION, &forced)) return forced;
    // A version set in the simulator wins over the file and is returned without looking for a
    // device.
    if (auto set = zuvsim::ServiceVersion()) return *set;
    zuvsim::FileState state {};
    auto version = DecimalFile("security/version", &state);
    if (state == zuvsim::FileState::kNoDevice) return kNoDevice;
    if (state == zuvsim::FileState::kAbsent) return kDefaultVersion;
    // The parsed number is 64 bits wide; 2147483648 is refused here, where the cast below would
    // change its value.
    if (!version || *version < INT32_MIN || *version > INT32_MAX) return kFail;
    return static_cast<int32_t>(*version);
}

uint32_t LsaGetHunLength(void)
{
    int32_t forced = 0;
    // The result is unsigned, so a forced -1 reaches the caller as 4294967295.
    if (zuvsim::Enter(ZUV_SIM_LSA_GET_HUN_LENGTH, &forced)) return static_cast<uint32_t>(forced);
    uint64_t size = 0;
    // The hun file must exist even when an override does; without it the length is 0.
    if (zuvsim::StatDeviceFile("security/hun", &size) != zuvsim::FileState::kFound) return 0;
    zuvsim::FileState state {};
    auto length = DecimalFile("security/hun-length", &state);
    // An override that is present but unusable gives 0 and does not fall back to the file's size.
    // With a 32-byte hun and an override of 40 this reports 40, and LsaGetHunByLength then answers
    // kTooLong for 40.
    if (state != zuvsim::FileState::kAbsent) {
        return length && *length >= 0 && *length <= UINT32_MAX ? static_cast<uint32_t>(*length) : 0;
    }
    return size <= UINT32_MAX ? static_cast<uint32_t>(size) : 0;
}

int32_t LsaGetHunByLength(uint8_t *buf, uint32_t size, uint32_t length)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_LSA_GET_HUN_BY_LENGTH, &forced)) return forced;
    if (buf == nullptr || length == 0 || length > size) return kBadArgument;
    std::vector<uint8_t> hun;
    zuvsim::FileState state = zuvsim::ReadDeviceFile("security/hun", hun);
    if (state == zuvsim::FileState::kNoDevice) return kNoDevice;
    if (state != zuvsim::FileState::kFound) return kFail;
    // Checked against the bytes really held, not the reported length. A longer hun is cut to its
    // first `length` bytes.
    if (hun.size() < length) return kTooLong;
    std::memcpy(buf, hun.data(), length);
    return 0;
}

int32_t LsaDataSetSHA256RSACheck(const LsaDataItem *dataSet, uint32_t keyId, uint32_t itemCount)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_LSA_CHECK_PKCS1, &forced)) return forced;
    return VerifySha256(dataSet, keyId, itemCount, false);
}

int32_t LsaDataSetSHA256RSACheckPSS(const LsaDataItem *dataSet, uint32_t keyId, uint32_t itemCount)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_LSA_CHECK_PSS, &forced)) return forced;
    return VerifySha256(dataSet, keyId, itemCount, true);
}

int32_t LsaDataRSAPublicDecrypt(const LsaDataItem *block, uint32_t padding, uint8_t *out, uint32_t outSize,
                                uint32_t *outLen)
{
    int32_t forced = 0;
    if (zuvsim::Enter(ZUV_SIM_LSA_PUBLIC_DECRYPT, &forced)) return forced;
    // Unlike a signature, the block is accepted only as 256 raw bytes, with no hex form.
    if (block == nullptr || block->data == nullptr || block->length != kRsaBytes || !ItemIsClean(*block) ||
        padding != LSA_DECRYPT_PKCS1_TYPE1 || out == nullptr || outLen == nullptr) {
        return kBadArgument;
    }
    int32_t missing = kNoKey;
    zuvsim::PublicKey key = DeviceKey(LSA_KEY_DEVICE, &missing);
    if (!key) return missing;
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
        return kFail;
    }
    std::array<uint8_t, kRsaBytes> message {};
    // Holds the buffer's capacity going into the recovery and the payload's length coming out.
    size_t messageLen = message.size();
    // No digest is set on the context, so this strips the padding and returns the payload as it
    // is; comparing it with an expected value is left to the caller.
    if (EVP_PKEY_verify_recover(ctx.get(), message.data(), &messageLen, block->data, block->length) != 1) {
        return kBadSignature;
    }
    // The payload sits in a local buffer until its size is known, so on kTooLong neither `out` nor
    // *outLen has been touched.
    if (messageLen > outSize) return kTooLong;
    std::memcpy(out, message.data(), messageLen);
    *outLen = static_cast<uint32_t>(messageLen);
    return 0;
}

}  // extern "C"
