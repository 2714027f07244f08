// The three factory commands with an RSA proof. "^MMIAUTOV1" carries a command container
// signed with PSS; "^MMIAUTORUN" and "^UTAPKAUTORUN" carry a PKCS#1 v1.5 private-key
// block. Both must hold the 9-byte expected value: the caller's decode bytes, then the
// device value, then zeros.
#include "rsa_validity.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <strings.h>

#include "commands/hex.h"
#include "common/ownership.h"
#include "common/log.h"
#include "device/platform_queries.h"
#include "sec_shared.h"
#include "secapi_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {
namespace {

// A decodeLen of 9 passes this bound but is refused later in CreateOriginalDataForCheck, because
// at least one byte of device value must still fit. The lengths that can succeed are therefore 1
// to 8.
constexpr uint32_t kMaxDecodeLen = kExpectedValueLen;
constexpr uint32_t kPssKeyId = 0;
// The two items are the signed data (command word and plaintext joined) and the signature, in the
// order ParseAndCheckTlvDataVaild lays them out.
constexpr uint32_t kPssItemCount = 2;
constexpr uint32_t kDecryptPadding = 2;

// Both words are compared as text, byte for byte and without a terminating NUL: the container
// carries this one as 12 characters, not as 6 converted bytes. Neither has the caret that the
// command names in the table start with.
constexpr std::string_view kQcomCmdWord = "0XEED600002C";
constexpr std::string_view kCmdWord = "MMIAUTOV1";

// The command word a container must carry on this platform.
DataBuff PlatformCmdWord()
{
    // Either view points at a string literal, so the returned DataBuff stays usable after this
    // function ends and must not be freed.
    std::string_view word = CheckPropValue("ro.hardware", "qcom") == 0 ? kQcomCmdWord : kCmdWord;
    // Only read through the DataBuff.
    return DataBuff {reinterpret_cast<uint8_t *>(const_cast<char *>(word.data())), static_cast<uint32_t>(word.size())};
}

// Decrypts the hex RSA block with the device's public key into `out`.
int32_t GetRsaDecryptData(const char *rsaStr, uint32_t rsaStrLen, uint8_t (&out)[kExpectedBuffLen])
{
    if (rsaStrLen < 2) {
        ZUV_LOGE(kTagChipset, "%{public}s: malloc len is invalid zero\n", "GetRsaDecryptData");
        return -1;
    }
    // Two hex characters make one byte, so 512 characters need 256 bytes. The division rounds
    // down, which is why a length of 1 had to be refused above: it would give an empty block.
    uint32_t mallocLen = rsaStrLen / 2;
    // The length is refused before a block of that size is asked for.
    if (CheckStringToBinLen(rsaStrLen, mallocLen) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: convert rsa string to encrypted bin data fail\n", "GetRsaDecryptData");
        return -1;
    }
    MallocPtr<uint8_t> block(static_cast<uint8_t *>(std::calloc(mallocLen, 1)));
    if (block == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: malloc fail, mallocLen %{public}u\n", "GetRsaDecryptData", mallocLen);
        return -1;
    }
    if (ConvertStringToBin(rsaStr, rsaStrLen, block.get(), mallocLen) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: convert rsa string to encrypted bin data fail\n", "GetRsaDecryptData");
        return -1;
    }
    // The conversion takes at most 24576 bytes, so the length fits the element.
    const LsaDataItem item {block.get(), static_cast<uint16_t>(mallocLen), 0, 0};
    uint32_t outLen = 0;
    if (LsaDataRSAPublicDecrypt(&item, kDecryptPadding, out, kExpectedBuffLen, &outLen) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: decrypt encrypted data fail, mallocLen %{public}u\n", "GetRsaDecryptData",
                 mallocLen);
        return -1;
    }
    return 0;
}

}  // namespace

// The caret is part of each name, and the whole name must match. The earlier extern declaration in
// the header gives this constant external linkage; without it the table would be private to this
// source.
constexpr std::array<CheckMmiAutoItem, 3> g_checkMmiAutoTbl = {{
    {"^MMIAUTOV1", CheckRsaValidityByPSS},
    {"^MMIAUTORUN", CheckRsaValidityByPKCS},
    {"^UTAPKAUTORUN", CheckRsaValidityByPKCS},
}};

// Writes only the bytes it copies, so the closing zeros exist only because the caller passes a
// zeroed buffer. With 2 decode bytes and a 4-byte device value, bytes 0-1 and 2-5 are filled and
// 6-8 stay zero. A failure can leave the decode bytes in `out`, so its content counts only when 0
// is returned.
int32_t CreateOriginalDataForCheck(const uint8_t *decode, uint32_t decodeLen, uint8_t (&out)[kExpectedBuffLen])
{
    int rc = memcpy_s(out, kExpectedBuffLen, decode, decodeLen);
    if (rc != EOK) {
        ZUV_LOGE(kTagChipset, "%{public}s: decode memcpy_s fail, rc: %{public}d\n", "CreateOriginalDataForCheck", rc);
        return -1;
    }
    uint32_t hunLength = LsaGetHunLength();
    // The sum is taken in 64 bits so that a huge length cannot wrap: 8 + 0xFFFFFFFF would be 7 in
    // 32 bits and pass. An empty device value is refused too, since the result would then not
    // depend on the device.
    if (hunLength == 0 || uint64_t {decodeLen} + hunLength > kExpectedValueLen) {
        ZUV_LOGE(kTagChipset, "%{public}s: bad hunLength %{public}u\n", "CreateOriginalDataForCheck", hunLength);
        return -1;
    }
    MallocPtr<uint8_t> hun(static_cast<uint8_t *>(std::calloc(hunLength, 1)));
    if (hun == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s:  malloc fail, hunLength %{public}u\n", "CreateOriginalDataForCheck",
                 hunLength);
        return -1;
    }
    int32_t retHun = LsaGetHunByLength(hun.get(), hunLength, hunLength);
    if (retHun != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: get hun by length fail, retHun %{public}d\n", "CreateOriginalDataForCheck",
                 retHun);
        return -1;
    }
    // The check above leaves decodeLen at 8 or less, so the remaining capacity cannot underflow
    // and the copy ends before the spare last byte.
    rc = memcpy_s(out + decodeLen, kExpectedBuffLen - decodeLen, hun.get(), hunLength);
    if (rc != EOK) {
        ZUV_LOGE(kTagChipset, "%{public}s: psn memcpy_s fail, rc: %{public}d\n", "CreateOriginalDataForCheck", rc);
        return -1;
    }
    return 0;
}

}  // namespace zuv

using namespace zuv;

extern "C" {

// Converts the container before asking for the device value, so malformed text fails early. The
// string length is not checked here; ConvertTlvStrToBin refuses one that is too short.
int32_t CheckRsaValidityByPSS(const char *rsaStr, uint32_t rsaStrLen, const uint8_t *decode, uint32_t decodeLen)
{
    if (rsaStr == nullptr || decode == nullptr || decodeLen == 0 || decodeLen > kMaxDecodeLen) {
        ZUV_LOGE(kTagChipset, "%{public}s: parameter invalid, decodeLen is %{public}u\n", "CheckRsaValidityByPSS",
                 decodeLen);
        return -1;
    }
    OwnedBuff container;
    if (ConvertTlvStrToBin(rsaStr, rsaStrLen, container.get()) != 0) return -1;
    const DataBuff cmdWord = PlatformCmdWord();
    uint8_t expected[kExpectedBuffLen] = {};
    if (CreateOriginalDataForCheck(decode, decodeLen, expected) != 0) return -1;
    // The length is always 9, padding zeros included, and never the buffer's 10. The parser's
    // check wants equal lengths, so a container whose plaintext leaves out the zeros is rejected.
    const DataBuff plaintext {expected, kExpectedValueLen};
    return ParseAndCheckTlvDataVaild(container.get(), &cmdWord, &plaintext, kPssKeyId, kPssItemCount) == 0 ? 0 : -1;
}

int32_t CheckRsaValidityByPKCS(const char *rsaStr, uint32_t rsaStrLen, const uint8_t *decode, uint32_t decodeLen)
{
    if (rsaStr == nullptr || decode == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: parameter invalid\n", "CheckRsaValidityByPKCS");
        return -1;
    }
    if (decodeLen == 0 || decodeLen > kMaxDecodeLen) {
        ZUV_LOGE(kTagChipset, "%{public}s: decodeLen %{public}u is invalid\n", "CheckRsaValidityByPKCS", decodeLen);
        return -1;
    }
    // Decrypted first: the device value is asked for only for a block that decrypts.
    uint8_t decrypted[kExpectedBuffLen] = {};
    if (GetRsaDecryptData(rsaStr, rsaStrLen, decrypted) != 0) return -1;
    uint8_t expected[kExpectedBuffLen] = {};
    if (CreateOriginalDataForCheck(decode, decodeLen, expected) != 0) return -1;
    // Compared as raw bytes over the fixed length, because a zero may occur inside the value and
    // must not end the comparison.
    if (std::memcmp(decrypted, expected, kExpectedValueLen) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: compare decode value fail\n", "CheckRsaValidityByPKCS");
        return -1;
    }
    return 0;
}

// Picks the check by command name and returns its result unchanged. The other arguments are passed
// on untested, so each check in the table has to validate them itself.
int32_t CheckRsaValidity(const char *cmdName, const char *rsaStr, uint32_t rsaStrLen, const uint8_t *decode,
                         uint32_t decodeLen)
{
    if (cmdName != nullptr) {
        for (const CheckMmiAutoItem &row : g_checkMmiAutoTbl) {
            if (::strcasecmp(row.cmdName, cmdName) == 0) return row.checkFunc(rsaStr, rsaStrLen, decode, decodeLen);
        }
    }
    // A null name and an unknown one both end here. The null is replaced by text because
    // formatting a null string is undefined.
    ZUV_LOGE(kTagChipset, "%{public}s: get index fail, cmdName: %{public}s\n", "CheckRsaValidity",
             cmdName != nullptr ? cmdName : "NULL");
    return -1;
}

}  // extern "C"
