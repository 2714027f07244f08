/* Security service: keys, signature checks and the hun value. No key passes through callers. */
#ifndef SECAPI_SHARED_H
#define SECAPI_SHARED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One piece of data handed to the service; reserved fields must be zero. */
typedef struct LsaDataItem {
    const uint8_t *data;
    uint16_t length;
    uint16_t reserved0;
    uint32_t reserved1;
} LsaDataItem;

/* A data set: element 0 the signed data, element 1 the signature. */
#define LSA_DATA_SET_ITEMS 2u
/* The one key slot: the device's public key. */
#define LSA_KEY_DEVICE 0u
/* Padding of a public-key decryption: PKCS#1 v1.5 type 1. */
#define LSA_DECRYPT_PKCS1_TYPE1 2u

int32_t LsaIsVersion(void);
uint32_t LsaGetHunLength(void);
int32_t LsaGetHunByLength(uint8_t *buf, uint32_t size, uint32_t length);
/* 0 only when element 1 is a valid RSA-2048 SHA-256 signature over element 0. */
int32_t LsaDataSetSHA256RSACheck(const LsaDataItem *dataSet, uint32_t keyId, uint32_t itemCount);
int32_t LsaDataSetSHA256RSACheckPSS(const LsaDataItem *dataSet, uint32_t keyId, uint32_t itemCount);
/* 0 and the recovered message at the start of `out`, its length in *outLen. */
int32_t LsaDataRSAPublicDecrypt(const LsaDataItem *block, uint32_t padding, uint8_t *out, uint32_t outSize,
                                uint32_t *outLen);

#ifdef __cplusplus
}
#endif

#endif
