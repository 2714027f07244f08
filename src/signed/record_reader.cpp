/*
 * Reads an item's stored record from OEM info, cuts it into value, signature and random field, and
 * releases the value only after the signature check succeeds. The catalogue row decides the
 * layout: a fixed-length value and its signature lie bare at the front, while a variable-length
 * value and its signature each carry a length prefix; the random field is prefixed in both. Each
 * part is copied into its own block, and the verify information borrows those blocks, so they must
 * live until the value has been copied out. For the Wi-Fi address, a last step brings the NV copy
 * into line.
 */
#include "record_reader.h"

#include <cstdlib>
#include <cstring>

#include "catalogue.h"
#include "common/byte_reader.h"
#include "common/log.h"
#include "common/ownership.h"
#include "nvme_shared.h"
#include "nv_mirror.h"
#include "oeminfo_shared.h"
#include "sec_shared.h"
#include "verifier.h"

// The host side cuts stored records a second time (src/factory/record_layout.cpp, for
// facdata inspect), with this reader's log words as literals: a change to the layout or to
// a refusal's words here must be made there too. InspectTest.PredictionsAgreeWithTheLibrarysReader
// and InspectTest.DamagedRecordsStopWhereTheReaderStops (tests/tools/inspect_test.cpp) tie them.

namespace zuv {
namespace {

// This holds for the smallest fields too: "1", a NUL and one data byte make three bytes, and such
// a field at the very end of a record is refused.
constexpr uint32_t kMinFieldLen = 4;  // a field is read only when this much remains
// Three digits limit a prefixed field to 999 data bytes.
constexpr uint32_t kMaxDigits = 3;
// One less than the array, which leaves room for a terminating zero.
constexpr uint32_t kReqSignTypeMax = sizeof(FacSignDataReqInfo::signType) - 1;
constexpr uint32_t kReqFuncTagMax = sizeof(FacSignDataReqInfo::funcTag) - 1;

ByteReader ReaderOf(const DataBuff &in)
{
    return ByteReader(in.buf, in.bufLen);
}

// A DataBuff over bytes that are only read: DataBuff has no read-only form.
DataBuff InputOf(std::span<const uint8_t> bytes)
{
    return DataBuff {const_cast<uint8_t *>(bytes.data()), static_cast<uint32_t>(bytes.size())};
}

// The caller has made sure that there is at least one digit. Refusing a leading zero leaves one
// spelling for each length: "16" passes, "016" and "0" do not.
int32_t CheckDigitalStringValid(std::span<const uint8_t> digits)
{
    if (digits[0] == '0') {
        ZUV_LOGE(kTagRead, "%{public}s: bad buf[0] value 0\n", "CheckDigitalStringValid");
        return -1;
    }
    for (uint32_t i = 0; i < digits.size(); ++i) {
        if (digits[i] < '0' || digits[i] > '9') {
            ZUV_LOGE(kTagRead, "%{public}s: i %{public}u and bad buf[i] %{public}d\n", "CheckDigitalStringValid", i,
                     static_cast<int32_t>(static_cast<uint8_t>(digits[i])));
            return -1;
        }
    }
    return 0;
}

// The field's data length from its prefix; `digitNum` receives the number of digits.
int32_t ChangeStringToUnsignedIntValue(const DataBuff &in, uint32_t *value, uint32_t *digitNum)
{
    if (in.bufLen < kMinFieldLen) {
        ZUV_LOGE(kTagRead, "%{public}s: bad bufLen %{public}u\n", "ChangeStringToUnsignedIntValue", in.bufLen);
        return -1;
    }
    uint8_t scratch[8] = {};
    // Only the first four bytes matter: up to three digits and their NUL. The bytes '5', '1', '2',
    // 0 give n = 3.
    int ret = memcpy_s(scratch, sizeof(scratch) - 1, in.buf, kMinFieldLen);
    if (ret != EOK) {
        ZUV_LOGE(kTagRead, "%{public}s: memcpy_s fail, ret %{public}d\n", "ChangeStringToUnsignedIntValue", ret);
        return -1;
    }
    // The digits end at a NUL within the field's first four bytes; none there counts as four.
    ByteReader head(scratch, kMinFieldLen);
    std::span<const uint8_t> digits;
    auto n = head.TakeUntilNul(&digits) ? static_cast<uint32_t>(digits.size()) : kMinFieldLen;
    // Zero digits means that the field starts with a NUL; four means that no NUL was found, in
    // which case `digits` must not be used.
    if (n < 1 || n > kMaxDigits) {
        ZUV_LOGE(kTagRead, "%{public}s: bad validTagNum %{public}u\n", "ChangeStringToUnsignedIntValue", n);
        return -1;
    }
    if (CheckDigitalStringValid(digits) != 0) return -1;
    int32_t tagLen = 0;
    // "512" runs through 5, 51 and 512. With at most three digits the sum cannot overflow.
    for (uint8_t digit : digits) tagLen = tagLen * 10 + (digit - '0');
    if (tagLen <= 0) {
        ZUV_LOGE(kTagRead, "%{public}s: bad tagLen %{public}d\n", "ChangeStringToUnsignedIntValue", tagLen);
        return -1;
    }
    *value = static_cast<uint32_t>(tagLen);
    *digitNum = n;
    return 0;
}

// The block is sized from the prefix alone; whether the data really fits in `in` is for the caller
// to check afterwards.
int32_t MallocBufAccordingToDigitString(OwnedBuff *block, const DataBuff &in, uint32_t *digitNum)
{
    uint32_t intValue = 0;
    if (ChangeStringToUnsignedIntValue(in, &intValue, digitNum) != 0) {
        // The -1 and 0 are constants of the message, not values read from the field.
        ZUV_LOGE(kTagRead, "%{public}s: bad lenOfRandomLen %{public}d or intValue %{public}u\n",
                 "MallocBufAccordingToDigitString", -1, 0u);
        return -1;
    }
    if (MallocSpaceForData(block->get(), intValue) != 0) {
        ZUV_LOGE(kTagRead, "%{public}s: malloc space fail, intValue %{public}u\n", "MallocBufAccordingToDigitString",
                 intValue);
        return -1;
    }
    return 0;
}

// A zeroed block of `len` bytes in `block`; false when memory is short.
bool AllocZeroed(OwnedBuff *block, uint32_t len)
{
    // Callers rule out a zero length first, since calloc may then return null or a pointer that
    // cannot be used. Nothing is logged here, so each caller reports the shortage with its own
    // name.
    auto *bytes = static_cast<uint8_t *>(std::calloc(len, 1));
    if (bytes == nullptr) return false;
    *block->get() = DataBuff {bytes, len};
    return true;
}

int32_t ReadNoneReusedOeminfoDataMalloc(const FacSignDataItem &row, OwnedBuff *record)
{
    uint32_t totalBlck = 0;
    uint32_t tmpLen = 0;
    // The size is asked for first because the block must hold the whole record. A size of zero
    // counts as a failure even when the call succeeds.
    if (OeminfoGetInfo(row.mainId, &totalBlck, &tmpLen) != 0 || tmpLen == 0) {
        ZUV_LOGE(kTagRead, "%{public}s: get oeminfo fail, mainId %{public}u, tmpLen %{public}u\n",
                 "ReadNoneReusedOeminfoDataMalloc", row.mainId, tmpLen);
        return -1;
    }
    if (!AllocZeroed(record, tmpLen)) {
        ZUV_LOGE(kTagRead, "%{public}s: malloc fail, mainId %{public}u\n", "ReadNoneReusedOeminfoDataMalloc",
                 row.mainId);
        return -1;
    }
    // On failure the block stays with `record`, whose owner releases it.
    if (OeminfoRead(row.mainId, tmpLen, record->get()->buf) != 0) {
        ZUV_LOGE(kTagRead, "%{public}s: read oeminfo fail, mainId %{public}u\n", "ReadNoneReusedOeminfoDataMalloc",
                 row.mainId);
        return -1;
    }
    return 0;
}

// For items that share a main id and are told apart by sub id, as CatalogueRow "VBOARDID" (204,
// 38) and "MSPES" (204, 7) are.
int32_t ReadReusedOeminfoDataMalloc(const FacSignDataItem &row, OwnedBuff *record)
{
    uint32_t tmpLen = 0;
    // Unsigned for the log lines only; the OEM-info calls take the signed value. It is not
    // negative here, because ReadOeminfoDataMalloc sends only sub ids from 0 up.
    auto subId = static_cast<uint32_t>(row.subId);
    if (OeminfoGetInfoForReuse(row.mainId, row.subId, &tmpLen) != 0 || tmpLen == 0) {
        ZUV_LOGE(kTagRead,
                 "%{public}s: get reused oeminfo fail, mainId %{public}u, subId %{public}u, tmpLen %{public}u\n",
                 "ReadReusedOeminfoDataMalloc", row.mainId, subId, tmpLen);
        return -1;
    }
    if (!AllocZeroed(record, tmpLen)) {
        ZUV_LOGE(kTagRead, "%{public}s: malloc fail, mainId %{public}u, subId %{public}u\n",
                 "ReadReusedOeminfoDataMalloc", row.mainId, subId);
        return -1;
    }
    if (OeminfoReadForReuse(row.mainId, row.subId, tmpLen, record->get()->buf) != 0) {
        ZUV_LOGE(kTagRead, "%{public}s: read reused oeminfo fail, mainId %{public}u, subId %{public}u\n",
                 "ReadReusedOeminfoDataMalloc", row.mainId, subId);
        return -1;
    }
    return 0;
}

int32_t ReadOeminfoDataMalloc(const FacSignDataItem &row, OwnedBuff *record)
{
    if (row.subId < -1) {
        ZUV_LOGE(kTagRead, "%{public}s: bad oeminfo subId %{public}d\n", "ReadOeminfoDataMalloc", row.subId);
        return -1;
    }
    // Zero is a real sub id, used by MACSLE, so the test is for -1 and not for a value that is
    // zero or below.
    return row.subId == -1 ? ReadNoneReusedOeminfoDataMalloc(row, record) : ReadReusedOeminfoDataMalloc(row, record);
}

// The parts of a record; each owns its block. Declared in reverse order of release.
struct RecordParts {
    OwnedBuff value;
    OwnedBuff random;
    OwnedBuff keySign;
};

// `record` is at the record's start.
int32_t AnalysisOeminfoForConstTarData(ByteReader &record, uint32_t tarValueLen, OwnedBuff *value)
{
    // For SN, with a 16-byte value, a record of 16 bytes is refused and one of 17 passes this
    // step. Taking the bytes moves `record` on to the signature.
    size_t len = tarValueLen;
    const size_t recordLen = record.Remaining();
    std::span<const uint8_t> bytes;
    // The value must leave room behind it.
    if (len == 0 || len >= recordLen || !record.Take(len, &bytes)) {
        ZUV_LOGE(kTagRead, "%{public}s: invalid tarValueLen %{public}zu or bufLen %{public}u\n",
                 "AnalysisOeminfoForConstTarData", len, static_cast<uint32_t>(recordLen));
        return -1;
    }
    if (!AllocZeroed(value, tarValueLen)) {
        ZUV_LOGE(kTagRead, "%{public}s: malloc fail\n", "AnalysisOeminfoForConstTarData");
        return -1;
    }
    int ret = memcpy_s(value->get()->buf, len, bytes.data(), len);
    if (ret != EOK) {
        ZUV_LOGE(kTagRead, "%{public}s: memcpy_s tarValue fail, ret %{public}d\n", "AnalysisOeminfoForConstTarData",
                 ret);
        return -1;
    }
    return 0;
}

// `record` is just after the value of a record of `recordLen` bytes.
int32_t AnalysisOeminfoForConstKeySignData(ByteReader &record, uint32_t recordLen, uint32_t tarValueLen,
                                           uint32_t keySignLen, OwnedBuff *keySign)
{
    // The bound is counted from the record's start, not from the reader's position: for SN, 16 +
    // 512 = 528, so the record needs at least 529 bytes. The sum is made in 64 bits so that it
    // cannot wrap.
    size_t len = keySignLen;
    std::span<const uint8_t> bytes;
    // The signature too must leave room behind it.
    if (len == 0 || uint64_t {tarValueLen} + len >= recordLen || !record.Take(len, &bytes)) {
        ZUV_LOGE(kTagRead, "%{public}s: invalid keySignLen %{public}zu or bufLen %{public}u\n",
                 "AnalysisOeminfoForConstKeySignData", len, recordLen);
        return -1;
    }
    if (!AllocZeroed(keySign, keySignLen)) {
        ZUV_LOGE(kTagRead, "%{public}s: malloc fail\n", "AnalysisOeminfoForConstKeySignData");
        return -1;
    }
    int ret = memcpy_s(keySign->get()->buf, len, bytes.data(), len);
    if (ret != EOK) {
        ZUV_LOGE(kTagRead, "%{public}s: memcpy_s keySign fail, ret %{public}d\n", "AnalysisOeminfoForConstKeySignData",
                 ret);
        return -1;
    }
    return 0;
}

int32_t AnalysisOeminfoForConstData(const DataBuff &record, const FacSignDataItem &row, RecordParts *parts)
{
    // One reader serves both cuts and carries the position from the value to the signature, so
    // their order is fixed.
    ByteReader reader = ReaderOf(record);
    if (AnalysisOeminfoForConstTarData(reader, row.tarValueLen, &parts->value) != 0) return -1;
    if (AnalysisOeminfoForConstKeySignData(reader, record.bufLen, row.tarValueLen, row.keySignLen, &parts->keySign) !=
        0) {
        return -1;
    }
    // Without a random field, that part stays as it was constructed.
    if (row.hasRandom != 1) return 0;
    const DataBuff rest = InputOf(reader.Rest());
    // No header length is asked for, because nothing is read after this field. Bytes left behind
    // it are not examined.
    return AnalysisOeminfoForTagValue(parts->random.get(), &rest, nullptr);
}

int32_t AnalysisOeminfoForVariableData(const DataBuff &record, const FacSignDataItem &row, RecordParts *parts)
{
    ByteReader reader = ReaderOf(record);
    uint32_t valueHeader = 0;
    // This parses from the record's start and does not move `reader`; the skip that follows does.
    // A value with the prefix "21" has a header of 3 bytes, so the skip is 24.
    if (AnalysisOeminfoForTagValue(parts->value.get(), &record, &valueHeader) != 0) return -1;
    // A field that was read fits what it was read from, so stepping over it cannot fail.
    if (!reader.Skip(uint64_t {valueHeader} + parts->value->bufLen)) return -1;
    const DataBuff afterValue = InputOf(reader.Rest());
    uint32_t keySignHeader = 0;
    if (AnalysisOeminfoForTagValue(parts->keySign.get(), &afterValue, &keySignHeader) != 0) return -1;
    // The signature states its own length, but it must equal the row's: with 512 the prefix is
    // "512" and a NUL, and the later skip is 4 + 512 = 516 bytes.
    if (parts->keySign->bufLen != row.keySignLen) {
        ZUV_LOGE(kTagRead, "%{public}s: bad keySignLen %{public}u, bufLen %{public}u\n",
                 "AnalysisOeminfoForVaribleKeySignData", row.keySignLen, parts->keySign->bufLen);
        return -1;
    }
    if (row.hasRandom != 1) return 0;
    if (!reader.Skip(uint64_t {keySignHeader} + row.keySignLen)) return -1;
    // If nothing is left, the length is zero and the field reader refuses it as shorter than four
    // bytes.
    const DataBuff afterKeySign = InputOf(reader.Rest());
    return AnalysisOeminfoForTagValue(parts->random.get(), &afterKeySign, nullptr);
}

int32_t VerifyTheOeminfoDataForSigned(const FacSignVerifyInfo &info)
{
    uint32_t len = OriginalInfoLen(info);
    auto originalInfoLen = static_cast<int32_t>(len);
    // Reading the length as signed refuses both zero and anything above INT32_MAX before memory is
    // asked for.
    if (originalInfoLen <= 0) {
        ZUV_LOGE(kTagRead, "%{public}s: bad originalInfoLen %{public}d\n", "VerifyTheOeminfoDataForSigned",
                 originalInfoLen);
        return -1;
    }
    OwnedBuff originalInfo;
    if (MallocSpaceForData(originalInfo.get(), len) != 0) {
        ZUV_LOGE(kTagRead, "%{public}s: malloc space fail, originalInfoLen %{public}d\n",
                 "VerifyTheOeminfoDataForSigned", originalInfoLen);
        return -1;
    }
    // The block has exactly the computed length and is freed on return. Every failure of the check
    // becomes -1.
    return VerifyCheckSignedData(&info, originalInfo.get()) == 0 ? 0 : -1;
}

// Keeps the NV copy of the Wi-Fi address equal to the verified one.
int32_t SpeacialCheckForKernelReadNvme(const DataBuff &out)
{
    // bufLen is the capacity of the caller's buffer, not the length of the value. The comparison
    // and the write below both take 12 bytes from it.
    if (out.bufLen < kNvMirrorLen) {
        ZUV_LOGE(kTagRead, "%{public}s: bad bufLen %{public}u\n", "SpeacialCheckForKernelReadNvme", out.bufLen);
        return -1;
    }
    uint8_t nvValue[kNvMirrorLen] = {};
    int32_t retNv = plixOperaNVWR(NV_OPERATION_READ, kNvMirrorNumber, kNvMirrorName, kNvMirrorLen, nvValue);
    // Reading first avoids an NV write when the stored address already matches.
    if (retNv == 0 && std::memcmp(nvValue, out.buf, kNvMirrorLen) == 0) return 0;
    if (retNv != 0) {
        ZUV_LOGE(kTagRead, "%{public}s: read nvme MACWLAN fail, retNv %{public}d\n", "SpeacialCheckForKernelReadNvme",
                 retNv);
    }
    // Reached when the copy differs or could not be read. A failed read is thus not final: only a
    // failed write makes the whole call fail.
    retNv = plixOperaNVWR(NV_OPERATION_WRITE, kNvMirrorNumber, kNvMirrorName, kNvMirrorLen, out.buf);
    if (retNv != 0) {
        ZUV_LOGE(kTagRead, "%{public}s: write nvme MACWLAN fail, retNv %{public}d\n", "SpeacialCheckForKernelReadNvme",
                 retNv);
        return -1;
    }
    return 0;
}

}  // namespace

// Reads one field: one to three decimal digits, a NUL, then that many data bytes. `field` takes
// ownership of a new block only on success, and its old pointer is not freed, so it must be empty
// on entry. `headerLen` may be null; it is set before the fit is checked, so it means nothing
// after a failure.
int32_t AnalysisOeminfoForTagValue(DataBuff *field, const DataBuff *in, uint32_t *headerLen)
{
    OwnedBuff block;
    uint32_t digitNum = 0;
    if (MallocBufAccordingToDigitString(&block, *in, &digitNum) != 0) return -1;
    // The digits and their NUL: "16" gives 3, so the whole field takes 19 bytes.
    uint32_t prefixLen = digitNum + 1;
    if (headerLen != nullptr) *headerLen = prefixLen;
    ByteReader reader = ReaderOf(*in);
    std::span<const uint8_t> data;
    // A field that ends exactly at the end of `in` is whole.
    if (uint64_t {prefixLen} + block->bufLen > in->bufLen || !reader.Skip(prefixLen) ||
        !reader.Take(block->bufLen, &data)) {
        ZUV_LOGE(kTagRead, "%{public}s: bad bufLen %{public}u, tagValueLen %{public}u\n", "AnalysisOeminfoForTagValue",
                 in->bufLen, block->bufLen);
        return -1;
    }
    int ret = memcpy_s(block->buf, block->bufLen, data.data(), block->bufLen);
    if (ret != EOK) {
        ZUV_LOGE(kTagRead, "%{public}s: memcpy_s fail, ret %{public}d\n", "AnalysisOeminfoForTagValue", ret);
        return -1;
    }
    *field = block.Release();
    return 0;
}

}  // namespace zuv

using namespace zuv;

// Returns 0 on success, -2 when no row of the active table has the tag and sign type, and -1 for
// other failures. `isConstTarData` and `valueLen` may be null and are written only on success.
extern "C" int32_t GetOriginalDataByFunTagAndSignType(const FacSignDataReqInfo *req, DataBuff *out,
                                                      uint32_t *isConstTarData, uint32_t *valueLen)
{
    if (req == nullptr || out == nullptr) {
        ZUV_LOGE(kTagRead, "%{public}s: parameter invalid\n", "GetOriginalDataByFunTagAndSignType");
        return -1;
    }
    // The lengths are bounded by the arrays so that the signed string never takes bytes
    // from beyond them.
    if (req->funcTagLen == 0 || req->funcTagLen > kReqFuncTagMax || req->signTypeLen == 0 ||
        req->signTypeLen > kReqSignTypeMax || out->bufLen == 0) {
        ZUV_LOGE(kTagRead,
                 "%{public}s: parameter invalid, funcTagLen %{public}u, signTypeLen %{public}u, bufLen %{public}u\n",
                 "GetOriginalDataByFunTagAndSignType", req->funcTagLen, req->signTypeLen, out->bufLen);
        return -1;
    }
    // Terminated copies: a request may fill its arrays without a NUL.
    char funcTag[sizeof(req->funcTag) + 1] = {};
    char signType[sizeof(req->signType) + 1] = {};
    // strnlen stops at the array's end, and the extra zeroed byte ends the copy. The lookup goes
    // by this text, while the verify information takes the lengths the request states, so a caller
    // must keep the two in step.
    std::memcpy(funcTag, req->funcTag, strnlen(req->funcTag, sizeof(req->funcTag)));
    std::memcpy(signType, req->signType, strnlen(req->signType, sizeof(req->signType)));

    FacSignDataTblInfo tblInfo {};
    if (GetFacSignDataTblInfo(&tblInfo) != 0) return -1;
    int32_t index = GetFacSignDataTblIndex(&tblInfo, funcTag, signType);
    if (index < 0) return -2;
    const FacSignDataItem &row = tblInfo.tblPtr[index];

    FacSignVerifyInfo info {};
    info.signTypeLen = req->signTypeLen;
    info.funcTagLen = req->funcTagLen;
    // Provisional: zero for a variable row, and replaced by the real length once the record is
    // cut.
    info.tarValueLen = row.tarValueLen;
    info.keySignLen = row.keySignLen;
    info.hasRandom = row.hasRandom;
    info.isConstTarData = row.tarValueLen != 0 ? 1 : 0;
    info.cmdLen = kFacSignCmdLen;
    info.cmdPtr = reinterpret_cast<const uint8_t *>(kFacSignCmd);
    info.signTypePtr = signType;
    // Points into the request itself, so `req` must stay unchanged until verification is done.
    info.funcTagPtr = reinterpret_cast<const uint8_t *>(req->funcTag);

    // Released after the record, in the order signature, random field, value.
    RecordParts parts;
    OwnedBuff record;
    if (ReadOeminfoDataMalloc(row, &record) != 0) return -1;
    int32_t cut = info.isConstTarData == 1 ? AnalysisOeminfoForConstData(*record, row, &parts)
                                           : AnalysisOeminfoForVariableData(*record, row, &parts);
    if (cut != 0) return -1;
    // For a fixed row this is the same number again; for a variable row it is the length from the
    // value's prefix.
    info.tarValueLen = parts.value->bufLen;
    info.tarPtr = parts.value->buf;
    info.keySignPtr = parts.keySign->buf;
    info.randomPtr = parts.random->buf;
    info.randomLen = parts.random->bufLen;

    // Must come before the copy, so that a value whose signature does not hold never reaches the
    // caller's buffer.
    if (VerifyTheOeminfoDataForSigned(info) != 0) return -1;
    // Fails when the buffer is smaller than the value. Just the value's bytes are copied, with no
    // terminator.
    int secRet = memcpy_s(out->buf, out->bufLen, info.tarPtr, info.tarValueLen);
    if (secRet != EOK) {
        ZUV_LOGE(kTagRead, "%{public}s: memcpy_s tarPtr fail, secRet %{public}d\n",
                 "GetOriginalDataByFunTagAndSignType", secRet);
        return -1;
    }
    // Runs after the copy because it compares and writes from the caller's buffer. If it fails,
    // the call returns -1 although the verified address is already there.
    if (row.mainId == kNvMirroredMainId && SpeacialCheckForKernelReadNvme(*out) != 0) return -1;
    if (isConstTarData != nullptr) *isConstTarData = info.isConstTarData;
    if (valueLen != nullptr) *valueLen = info.tarValueLen;
    return 0;
}
