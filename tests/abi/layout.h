/* Field offsets and sizes of the exported records, listed once for the C and the C++
 * view: ZUV_RECORD_LAYOUT(FIELD, SIZE) expands FIELD(type, field) and SIZE(type). */
#ifndef ZUV_TESTS_ABI_LAYOUT_H
#define ZUV_TESTS_ABI_LAYOUT_H

#include <stddef.h>

/* A type to a line or two, which the formatter would pack together. */
/* clang-format off */
#define ZUV_RECORD_LAYOUT(FIELD, SIZE)                                                            \
    FIELD(DataBuff, buf), FIELD(DataBuff, bufLen), SIZE(DataBuff),                                \
    FIELD(FacSignDataItem, funcTag), FIELD(FacSignDataItem, signType),                            \
    FIELD(FacSignDataItem, keySignLen), FIELD(FacSignDataItem, tarValueLen),                      \
    FIELD(FacSignDataItem, hasRandom), FIELD(FacSignDataItem, mainId),                            \
    FIELD(FacSignDataItem, subId), FIELD(FacSignDataItem, originalDataCheck),                     \
    SIZE(FacSignDataItem),                                                                        \
    FIELD(FacSignDataTblInfo, tblPtr), FIELD(FacSignDataTblInfo, tblLen), SIZE(FacSignDataTblInfo), \
    FIELD(FacSignVerifyInfo, signTypeLen), FIELD(FacSignVerifyInfo, tarValueLen),                 \
    FIELD(FacSignVerifyInfo, isConstTarData), FIELD(FacSignVerifyInfo, keySignLen),               \
    FIELD(FacSignVerifyInfo, hasRandom), FIELD(FacSignVerifyInfo, randomLen),                     \
    FIELD(FacSignVerifyInfo, cmdLen), FIELD(FacSignVerifyInfo, funcTagLen),                       \
    FIELD(FacSignVerifyInfo, tarPtr), FIELD(FacSignVerifyInfo, signTypePtr),                      \
    FIELD(FacSignVerifyInfo, keySignPtr), FIELD(FacSignVerifyInfo, randomPtr),                    \
    FIELD(FacSignVerifyInfo, cmdPtr), FIELD(FacSignVerifyInfo, funcTagPtr),                       \
    SIZE(FacSignVerifyInfo),                                                                      \
    FIELD(FacSignDataReqInfo, signType), FIELD(FacSignDataReqInfo, funcTag),                      \
    FIELD(FacSignDataReqInfo, signTypeLen), FIELD(FacSignDataReqInfo, funcTagLen),                \
    SIZE(FacSignDataReqInfo),                                                                     \
    FIELD(TlvItem, type), FIELD(TlvItem, len), FIELD(TlvItem, info), SIZE(TlvItem), SIZE(TlvItem[2]), \
    FIELD(SrcTableItem, str), FIELD(SrcTableItem, value), SIZE(SrcTableItem)
/* clang-format on */

#ifdef __cplusplus
extern "C" {
#endif

/* The table above as a C compiler lays the records out. */
extern const size_t ZuvCRecordLayout[];
extern const size_t ZuvCRecordLayoutLength;

#ifdef __cplusplus
}
#endif

#endif /* ZUV_TESTS_ABI_LAYOUT_H */
