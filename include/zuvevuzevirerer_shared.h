/*
 * zuvevuzevirerer_shared: trusted factory data, signed factory commands and small
 * chipset and file helpers for the device.
 *
 * Results are int32: 0 for success and -1 for failure unless a function says otherwise.
 * Blocks that the library hands to a caller come from malloc and are freed with free.
 */
#ifndef ZUVEVUZEVIRERER_SHARED_H
#define ZUVEVUZEVIRERER_SHARED_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZUV_API __attribute__((visibility("default")))
#else
#define ZUV_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Shared types ---------------------------------------------------------------- */

/* Bytes to read, or as an output the caller's buffer and its capacity. Readers fill
 * from the start and add no terminator. */
typedef struct DataBuff {
    uint8_t *buf;
    uint32_t bufLen;
} DataBuff;

/* Tells whether a plain value has the form its item requires: 0 yes, -1 no. The value
 * need not be NUL-terminated. */
typedef int32_t (*OriginalDataCheckFunc)(const char *value, uint32_t len);

/* One row of the signed-item catalogue. */
typedef struct FacSignDataItem {
    const char *funcTag;                     /* names the item; part of the signed byte string */
    const char *signType;                    /* "RSA2048_SHA256_PKCS1V15" or "RSA2048_SHA256_PSS" */
    uint32_t keySignLen;                     /* signature field of the stored record, in bytes */
    uint32_t tarValueLen;                    /* value length when fixed; 0: the record states it */
    uint32_t hasRandom;                      /* 1: the record carries a signed random field */
    uint32_t mainId;                         /* OEM-info main item id */
    int32_t subId;                           /* -1: plain item; 0 or more: sub-item of a reused item */
    OriginalDataCheckFunc originalDataCheck; /* validator of the plain value, or NULL */
} FacSignDataItem;

/* The active catalogue. */
typedef struct FacSignDataTblInfo {
    const FacSignDataItem *tblPtr;
    uint32_t tblLen;
} FacSignDataTblInfo;

/* Everything the verifier needs of one item. Pointers are borrowed. */
typedef struct FacSignVerifyInfo {
    uint32_t signTypeLen;
    uint32_t tarValueLen;
    uint32_t isConstTarData;
    uint32_t keySignLen;
    uint32_t hasRandom; /* exactly 1: the random field is signed */
    uint32_t randomLen;
    uint32_t cmdLen;
    uint32_t funcTagLen;
    const uint8_t *tarPtr;
    const char *signTypePtr;
    const uint8_t *keySignPtr;
    const uint8_t *randomPtr;
    const uint8_t *cmdPtr;
    const uint8_t *funcTagPtr;
} FacSignVerifyInfo;

/* A request to the signed-record reader. */
typedef struct FacSignDataReqInfo {
    char signType[64];    /* NUL-terminated within the array */
    char funcTag[32];     /* NUL-terminated within the array */
    uint32_t signTypeLen; /* without the NUL */
    uint32_t funcTagLen;  /* without the NUL; this many bytes are signed */
} FacSignDataReqInfo;

/* One element of a command container. Packed: no padding, also between records. */
typedef struct __attribute__((packed)) TlvItem {
    uint8_t type;
    uint16_t len;
    uint8_t *info; /* heap copy of the value, len bytes; NULL when none */
} TlvItem;

/* A row of the character table: two lower-case hex digits and the character they name. */
typedef struct SrcTableItem {
    const char *str;
    uint64_t value;
} SrcTableItem;

/* ---- Signed-item catalogue and verifier ------------------------------------------ */

ZUV_API int32_t GetFacSignDataTblInfo(FacSignDataTblInfo *info);
ZUV_API int32_t GetFacSignDataTblIndex(const FacSignDataTblInfo *info, const char *funcTag, const char *signType);
ZUV_API int32_t MallocSpaceForData(DataBuff *buf, uint32_t mallocLen);
/* Rebuilds the item's signed byte string in `originalInfo` (a buffer of exactly its
 * length, owned by the caller) and has the security service check the signature:
 * 0 when it holds. */
ZUV_API int32_t VerifyCheckSignedData(const FacSignVerifyInfo *info, DataBuff *originalInfo);

/* ---- Signed-record reader ------------------------------------------------------- */

/* Reads the item named by the request from OEM info and copies its value to `out` only
 * when its signature holds: 0, -2 when the active catalogue lacks the pair, -1 for any
 * other failure. On success the optional out-parameters receive 1 for a fixed-length
 * item (else 0) and the value's length. */
ZUV_API int32_t GetOriginalDataByFunTagAndSignType(const FacSignDataReqInfo *req, DataBuff *out,
                                                   uint32_t *isConstTarData, uint32_t *valueLen);

/* ---- Identifier readers --------------------------------------------------------- */

/* Each copies the item's verified value to the start of `buf` (no terminator): 0, or -1.
 * Addresses are 12 bytes, SN and DDC 16. */
ZUV_API int32_t ReadBtAddress(char *buf, uint32_t bufLen);
ZUV_API int32_t ReadBt2Address(char *buf, uint32_t bufLen);
ZUV_API int32_t ReadGTAddress(char *buf, uint32_t bufLen);
ZUV_API int32_t ReadSleAddress(char *buf, uint32_t bufLen);
ZUV_API int32_t ReadWifiAddress(char *buf, uint32_t bufLen);
ZUV_API int32_t ReadWifi2Address(char *buf, uint32_t bufLen);
ZUV_API int32_t ReadLanMacAddress(char *buf, uint32_t bufLen);
ZUV_API int32_t ReadSnNumber(char *buf, uint32_t bufLen);
ZUV_API int32_t ReadDdcNumber(char *buf, uint32_t bufLen);
/* Served from a process-wide cache once a read succeeded: UDID 64 bytes, BSN 16. */
ZUV_API int32_t ReadUdidNumber(char *buf, uint32_t bufLen);
ZUV_API int32_t ReadBsnNumber(char *buf, uint32_t bufLen);
/* `idx`: 1 BSN, 2 SN, 193 Wi-Fi address, 194 Bluetooth address (cached); 195 LAN address. */
ZUV_API int32_t ReadSignedValueNvmeOeminfo(int32_t idx, char *buf, int32_t bufLen);

/* ---- Test results --------------------------------------------------------------- */

/* The raw result of the test `funcTag`, unsigned: 0, -1 on failure, 1 for an unknown tag. */
ZUV_API int32_t GetTestResult(const char *funcTag, DataBuff *buffer);

/* ---- NAL number reader ---------------------------------------------------------- */

/* Copies the NAL number, decoded from its signed stored text, to buf; a buffer of at
 * least 129 bytes is served from a process-wide cache after the first read. */
ZUV_API int32_t ReadNalNumber(char *buf, uint32_t bufLen);

/* ---- Hex and text conversions --------------------------------------------------- */

/* Packed text, two lower-case digits a byte, no NUL: 0 or -1. At most 24576 bytes. */
ZUV_API int32_t ConvertBinToString(const uint8_t *num, uint32_t numLen, char *str, uint32_t strLen);
/* Exactly numLen bytes from the first 2 * numLen characters, either case: 0 or -1. */
ZUV_API int32_t ConvertStringToBin(const char *str, uint32_t strLen, uint8_t *num, uint32_t numLen);
/* Spaced text "XY " a byte, NUL-terminated; returns its length without the last blank. */
ZUV_API uint32_t HexToString(const uint8_t *src, char *dst, uint32_t srcSize, uint32_t dstSize);
/* Reads "XY?" groups (bad digits read as 0); returns the bytes written. */
ZUV_API uint32_t StringToHex(const char *src, uint8_t *dst, uint32_t srcSize, uint32_t dstSize);

/* ---- Command containers and checks ---------------------------------------------- */

/* Hex text to a container; on success tlvInfo->buf is the caller's, freed with free. */
ZUV_API int32_t ConvertTlvStrToBin(const char *tlvStr, uint32_t tlvStrLen, DataBuff *tlvInfo);
/* Checks a container and copies its three values into tlvArray (3 records, info NULL on
 * entry); release them with FreeBuffForTlvInfo. */
ZUV_API int32_t ParseTlvInfoToArray(const DataBuff *tlvInfo, TlvItem *tlvArray, uint32_t tlvSize);
ZUV_API void FreeBuffForTlvInfo(TlvItem *tlvArray, uint32_t tlvSize);
/* 0 when the container holds cmdWord, cmdPlaintext and a valid PSS signature over both;
 * keyId and itemCount go to the security service unchanged. */
ZUV_API int32_t ParseAndCheckTlvDataVaild(const DataBuff *tlvInfo, const DataBuff *cmdWord,
                                          const DataBuff *cmdPlaintext, uint32_t keyId, uint32_t itemCount);
/* Checks the RSA proof of a factory command ("^MMIAUTOV1", "^MMIAUTORUN", "^UTAPKAUTORUN",
 * any case) against decode and the device value: 0 valid, -1 not. */
ZUV_API int32_t CheckRsaValidity(const char *cmdName, const char *rsaStr, uint32_t rsaStrLen, const uint8_t *decode,
                                 uint32_t decodeLen);
ZUV_API int32_t CheckRsaValidityByPSS(const char *rsaStr, uint32_t rsaStrLen, const uint8_t *decode,
                                      uint32_t decodeLen);
ZUV_API int32_t CheckRsaValidityByPKCS(const char *rsaStr, uint32_t rsaStrLen, const uint8_t *decode,
                                       uint32_t decodeLen);
/* 1 to 16 random bytes from the kernel: 1 when all len bytes were read, else 0. */
ZUV_API int32_t FacGetRandom(uint8_t *buf, uint32_t len);

/* ---- Platform and run-mode queries ---------------------------------------------- */

/* Each is 1 for yes and 0 for no or when the source cannot be read. */
ZUV_API int32_t GetCurrentPlatformInfo(void);
ZUV_API int32_t IsFactoryRunningMode(void);
ZUV_API int32_t IsUpdaterMode(void);
ZUV_API int32_t IsWiFiOnlyProduct(void);
ZUV_API int32_t IsPgSocModemRemove(void);

/* ---- GPIO ----------------------------------------------------------------------- */

/* One read of up to len bytes from a port file into dst (not terminated). */
ZUV_API int32_t ReadPort(const char *path, uint8_t *dst, uint32_t len);
/* Writes the text, without its NUL, from the start of an existing port file. */
ZUV_API int32_t WritePort(const char *path, const char *src);
/* The level of a GPIO pin through sysfs; 0 also when nothing could be read, -1 when
 * the read could not be started, or the failing step's code. */
ZUV_API int32_t GetPinValFunc(int32_t pin);

/* ---- Factory records ------------------------------------------------------------ */

/* Pre-test flags: 8 bytes at a byte offset (0 to 56) of the pre-test record. The getter
 * copies the flag as text with a terminator; the setter pads a shorter flag with zeros. */
ZUV_API int32_t GetPreTestResultInfo(uint32_t offset, char *buf, uint32_t bufLen);
ZUV_API int32_t SetPreTestResultInfo(uint32_t offset, const char *flag, uint32_t flagLen);
/* The named 8-byte fields 0 to 7 of OEM-info item 210, raw; the setter pads a shorter
 * value with zeros. */
ZUV_API int32_t GetMultipleOeminfoID210(uint32_t index, uint8_t *buf, uint32_t bufLen);
ZUV_API int32_t SetMultipleOeminfoID210(uint32_t index, const uint8_t *value, uint32_t valueLen);

/* ---- Files and directories ------------------------------------------------------ */

/* 1 when path names a directory, else 0. */
ZUV_API int32_t IsDirExist(const char *path);
/* Creates the last component of dir with mode 0750 unless it is a directory already. */
ZUV_API int32_t CreateDir(const char *dir);
/* The whole content of a regular file followed by a zero byte, its size in *len; the
 * caller frees the block. NULL on failure. */
ZUV_API char *ReadFile(const char *path, uint32_t *len);
/* Replaces the file's content with len bytes and syncs it; a new file gets mode 0600. */
ZUV_API int32_t WriteFile(const char *path, const uint8_t *data, uint32_t len);

/* ---- Buffer and lookup helpers -------------------------------------------------- */

/* The 64 characters of NAL text: digits, comma, hyphen, A to Z, a to z, in that order. */
extern ZUV_API SrcTableItem g_srcTable[64];
/* Index of a record whose leading 32-bit key (native order) equals aim in a table of
 * size records of elementSize bytes sorted by key; -1 when there is none. */
ZUV_API int32_t BinarySearchValue(uint32_t aim, const void *dataPtr, uint32_t size, uint32_t elementSize);
/* Appends the non-blank characters among src[0..maxTrimLen] to dst, without a
 * terminator; dst, or NULL on bad arguments. */
ZUV_API char *HalTrimBuff(const char *src, char *dst, uint32_t maxTrimLen);
/* Reads len bytes of a plain OEM-info item; an item never written is a success that
 * leaves buf untouched. */
ZUV_API int32_t HalOeminfoRead(uint32_t id, uint32_t len, uint8_t *buf);
ZUV_API void SleepMsec(int64_t ms);

#ifdef __cplusplus
}
#endif

#endif /* ZUVEVUZEVIRERER_SHARED_H */
