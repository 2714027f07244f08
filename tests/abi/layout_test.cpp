// The exported records keep one layout, the same for C and C++ programs, on every
// LP64 target the library is built for (x86_64 hosts and the AArch64 device).
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "layout.h"
#include "zuvevuzevirerer_shared.h"

// The numbers below hold where pointers and long are eight bytes. With four-byte pointers the
// pointer fields would shrink and move what follows, so this states the precondition by itself.
static_assert(sizeof(void *) == 8 && sizeof(long) == 8, "the records are laid out for LP64");

// Checks one offset during compilation and turns the type and field into the message, so a moved
// field is reported as "DataBuff.bufLen" and not as a bare number.
#define ZUV_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

ZUV_AT(DataBuff, buf, 0);
ZUV_AT(DataBuff, bufLen, 8);
static_assert(sizeof(DataBuff) == 16 && alignof(DataBuff) == 8);

ZUV_AT(FacSignDataItem, funcTag, 0);
ZUV_AT(FacSignDataItem, signType, 8);
ZUV_AT(FacSignDataItem, keySignLen, 16);
ZUV_AT(FacSignDataItem, tarValueLen, 20);
ZUV_AT(FacSignDataItem, hasRandom, 24);
ZUV_AT(FacSignDataItem, mainId, 28);
ZUV_AT(FacSignDataItem, subId, 32);
ZUV_AT(FacSignDataItem, originalDataCheck, 40);
static_assert(sizeof(FacSignDataItem) == 48 && alignof(FacSignDataItem) == 8);

ZUV_AT(FacSignDataTblInfo, tblPtr, 0);
ZUV_AT(FacSignDataTblInfo, tblLen, 8);
static_assert(sizeof(FacSignDataTblInfo) == 16 && alignof(FacSignDataTblInfo) == 8);

// Eight four-byte slots come first, 8 * 4 = 32, then six pointers, 6 * 8 = 48, which makes 80 with
// no padding at the end. A pointer placed among the lengths could open gaps and move the fields
// after it.
ZUV_AT(FacSignVerifyInfo, signTypeLen, 0);
ZUV_AT(FacSignVerifyInfo, tarValueLen, 4);
ZUV_AT(FacSignVerifyInfo, isConstTarData, 8);
ZUV_AT(FacSignVerifyInfo, keySignLen, 12);
ZUV_AT(FacSignVerifyInfo, hasRandom, 16);
ZUV_AT(FacSignVerifyInfo, randomLen, 20);
ZUV_AT(FacSignVerifyInfo, cmdLen, 24);
ZUV_AT(FacSignVerifyInfo, funcTagLen, 28);
ZUV_AT(FacSignVerifyInfo, tarPtr, 32);
ZUV_AT(FacSignVerifyInfo, signTypePtr, 40);
ZUV_AT(FacSignVerifyInfo, keySignPtr, 48);
ZUV_AT(FacSignVerifyInfo, randomPtr, 56);
ZUV_AT(FacSignVerifyInfo, cmdPtr, 64);
ZUV_AT(FacSignVerifyInfo, funcTagPtr, 72);
static_assert(sizeof(FacSignVerifyInfo) == 80 && alignof(FacSignVerifyInfo) == 8);

// An alignment of 4 means the record holds no pointers. The two texts take 64 and 32 bytes in
// place, so the lengths start at 96.
ZUV_AT(FacSignDataReqInfo, signType, 0);
ZUV_AT(FacSignDataReqInfo, funcTag, 64);
ZUV_AT(FacSignDataReqInfo, signTypeLen, 96);
ZUV_AT(FacSignDataReqInfo, funcTagLen, 100);
static_assert(sizeof(FacSignDataReqInfo) == 104 && alignof(FacSignDataReqInfo) == 4);

// Packed: records follow each other with no padding, so an array of them is 11 bytes a
// record on every target.
ZUV_AT(TlvItem, type, 0);
// Packing puts len at an odd offset, so an ordinary pointer to it may be misaligned.
ZUV_AT(TlvItem, len, 1);
ZUV_AT(TlvItem, info, 3);
static_assert(sizeof(TlvItem) == 11 && alignof(TlvItem) == 1);
static_assert(sizeof(TlvItem[2]) == 22);

ZUV_AT(SrcTableItem, str, 0);
ZUV_AT(SrcTableItem, value, 8);
static_assert(sizeof(SrcTableItem) == 16 && alignof(SrcTableItem) == 8);

#undef ZUV_AT

namespace zuvtest {
namespace {

#define ZUV_CXX_FIELD(type, field) offsetof(type, field)
#define ZUV_CXX_SIZE(type) sizeof(type)
// Expanded from the same list as the C table, so entry n means the same field or size in both.
const std::vector<size_t> kCxxLayout = {ZUV_RECORD_LAYOUT(ZUV_CXX_FIELD, ZUV_CXX_SIZE)};

// The assertions above speak for the C++ compiler alone; this compares its numbers with those the
// C compiler stored. Comparing vectors also catches a difference in length.
TEST(LayoutTest, CProgramsSeeTheSameRecords)
{
    std::vector<size_t> c(ZuvCRecordLayout, ZuvCRecordLayout + ZuvCRecordLayoutLength);
    EXPECT_EQ(c, kCxxLayout);
}

}  // namespace
}  // namespace zuvtest
