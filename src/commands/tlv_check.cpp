// A command container is good when it carries the expected command word and plaintext
// and a PSS signature, valid under the device key, over the two joined.
#include "tlv.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/ownership.h"
#include "common/log.h"
#include "sec_shared.h"
#include "secapi_shared.h"
#include "zuvevuzevirerer_shared.h"

namespace zuv {
namespace {

// Frees the parsed copies however the check ends.
struct TlvArray {
    std::array<TlvItem, kTlvElements> items {};
    ~TlvArray() { FreeBuffForTlvInfo(items.data(), kTlvElements); }
};

int32_t CheckTlvCmdAndPlaintext(const TlvItem &item, const DataBuff *expected)
{
    if (expected == nullptr || expected->buf == nullptr || expected->bufLen == 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid info\n", "CheckTlvCmdAndPlaintext");
        return -1;
    }
    uint16_t len = item.len;
    if (expected->bufLen != len || std::memcmp(item.info, expected->buf, len) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: type = 0x%{public}02x, len = 0x%{public}02x\n", "CheckTlvCmdAndPlaintext",
                 item.type, len);
        return -1;
    }
    return 0;
}

MallocPtr<uint8_t> GetTlvOriginalData(uint32_t len)
{
    MallocPtr<uint8_t> block(static_cast<uint8_t *>(std::malloc(len)));
    if (block == nullptr) ZUV_LOGE(kTagChipset, "%{public}s: malloc orignal buf fail\n", "GetTlvOriginalData");
    return block;
}

// The command word and the plaintext, joined with nothing between them.
int32_t FillOriginalData(uint8_t *out, const TlvItem &word, const TlvItem &plaintext)
{
    uint16_t wordLen = word.len;
    uint16_t plaintextLen = plaintext.len;
    int rc = memcpy_s(out, wordLen + plaintextLen, word.info, wordLen);
    if (rc != EOK) {
        ZUV_LOGE(kTagChipset, "%{public}s: memcpy cmd word fail, rc = %{public}d\n", "FillOriginalData", rc);
        return -1;
    }
    rc = memcpy_s(out + wordLen, plaintextLen, plaintext.info, plaintextLen);
    if (rc != EOK) {
        ZUV_LOGE(kTagChipset, "%{public}s: memcpy cmd plaintext fail, rc = %{public}d\n", "FillOriginalData", rc);
        return -1;
    }
    return 0;
}

int32_t CheckTlvDataForSignature(const uint8_t *signedData, uint16_t signedLen, const TlvItem &signature,
                                 uint32_t keyId, uint32_t itemCount)
{
    const LsaDataItem dataSet[LSA_DATA_SET_ITEMS] = {
        {signedData, signedLen, 0, 0},
        {signature.info, signature.len, 0, 0},
    };
    if (LsaDataSetSHA256RSACheckPSS(dataSet, keyId, itemCount) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: rsa check fail\n", "CheckTlvDataForSignature");
        return -1;
    }
    return 0;
}

}  // namespace
}  // namespace zuv

using namespace zuv;

extern "C" int32_t ParseAndCheckTlvDataVaild(const DataBuff *tlvInfo, const DataBuff *cmdWord,
                                             const DataBuff *cmdPlaintext, uint32_t keyId, uint32_t itemCount)
{
    TlvArray tlv;
    if (ParseTlvInfoToArray(tlvInfo, tlv.items.data(), kTlvElements) != 0) return -1;
    const TlvItem &word = tlv.items[0];
    const TlvItem &plaintext = tlv.items[1];
    // The word before the plaintext, and the signature only once both matched.
    if (CheckTlvCmdAndPlaintext(word, cmdWord) != 0 || CheckTlvCmdAndPlaintext(plaintext, cmdPlaintext) != 0) {
        return -1;
    }
    // Both lengths came out of a body whose length is 16-bit, so their sum fits too.
    auto signedLen = static_cast<uint16_t>(word.len + plaintext.len);
    MallocPtr<uint8_t> signedData = GetTlvOriginalData(signedLen);
    if (signedData == nullptr || FillOriginalData(signedData.get(), word, plaintext) != 0) return -1;
    return CheckTlvDataForSignature(signedData.get(), signedLen, tlv.items[2], keyId, itemCount);
}
