/*
 * Checks how GetOriginalDataByFunTagAndSignType() turns a stored signed record into its value: it
 * finds the tag and signature type in the active catalogue, reads the item, splits it into value,
 * signature and random field, verifies the signature and copies the value out. The tests put
 * records into simulated stores with Install() or Store(), call a Read() overload of the fixture,
 * then compare result, output and log. A result of -2 means a pair outside the catalogue, and -1
 * stands for the other failures here. Expected log lists cover what was logged since the previous
 * comparison, so the number and order of lines matter.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signed/record_reader.h"
#include "signed_fixture.h"

namespace zuvtest {
namespace {

using Lines = std::vector<std::string>;

// The number of these lines is part of the expectation. A refused PKCS#1 v1.5 item leaves the
// first line twice, while a PSS item accepted on a PKCS#1 v1.5 signature leaves the second line
// once, from the PSS check that failed before the other one passed.
const std::string kPkcsFail = "E FacSignedOperationCommon: VerifyCheckForRsa2048Sha256: rsa check fail, secRet -5";
const std::string kPssFail = "E FacSignedOperationCommon: VerifyCheckForRsa2048Sha256PSS: rsa check fail, secRet -5";

// Read() presets the buffer to 0xEE and both out-parameters to 77, values that no successful read
// in these tests produces, so an output that was left alone can be told from one that was written.
class RecordReaderTest : public SignedItemTest {
protected:
    // Reads `tag` into a buffer of `bufLen` bytes filled with 0xEE.
    int32_t Read(std::string_view tag, const char *signType = kPkcs1, uint32_t bufLen = 64)
    {
        FacSignDataReqInfo req = Request(tag, signType);
        return Read(req, bufLen);
    }

    int32_t Read(const FacSignDataReqInfo &req, uint32_t bufLen = 64)
    {
        // The buffer gets its size before its address goes into DataBuff, since assign() may move
        // the storage. Refilling it on each call also keeps bytes of an earlier read from passing
        // as the result of this one.
        out_.assign(bufLen, 0xEE);
        DataBuff out {out_.data(), bufLen};
        isConst_ = 77;
        valueLen_ = 77;
        return GetOriginalDataByFunTagAndSignType(&req, &out, &isConst_, &valueLen_);
    }

    // The first `len` bytes of the output.
    Bytes Got(size_t len) const { return Bytes(out_.begin(), out_.begin() + static_cast<ptrdiff_t>(len)); }

    Bytes out_;
    uint32_t isConst_ = 0;
    uint32_t valueLen_ = 0;
};

// Runs constant and variable layouts from whole items and sub-items, under version 1 with PKCS#1
// v1.5 and version 2 with PSS. The isConst out-parameter follows the layout: 1 for MACBT and
// MACSLE, 0 for the variable records.
TEST_F(RecordReaderTest, EachLayoutVerifiesUnderEitherCatalogue)
{
    struct Case {
        const char *tag;
        const char *value;
        int version;
        Padding padding;
        uint32_t isConst;
    };
    const Case cases[] = {
        {"MACBT", "A1B2C3D4E5F6", 1, Padding::kPkcs1, 1},
        {"MACBT", "A1B2C3D4E5F6", 2, Padding::kPss, 1},
        {"MACSLE", "0A0B0C0D0E0F", 2, Padding::kPss, 1},  // a sub-item of a reused item
        {"TMMI", "pass:all", 1, Padding::kPkcs1, 0},
        {"CAMERA_SPEC", "48M;12M;8M", 2, Padding::kPss, 0},
        {"MSPES", "x", 1, Padding::kPkcs1, 0},  // variable layout in a sub-item
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        device_.SetVersion(c.version);
        Install(Spec(c.tag, c.value, c.padding));
        // The signature type has to follow the version set above: a version 2 device does not know
        // the PKCS#1 v1.5 pair and would answer -2 before reading the item.
        ASSERT_EQ(Read(c.tag, c.version == 2 ? kPss : kPkcs1), 0);
        const size_t len = std::strlen(c.value);
        EXPECT_EQ(Got(len), ToBytes(c.value));
        // For pass:all, len is 8 and byte 8 must still be 0xEE, so the value arrives without a
        // terminator or padding. Callers have to take its length from valueLen.
        EXPECT_EQ(Got(64).at(len), 0xEE) << "nothing past the value";
        EXPECT_EQ(isConst_, c.isConst);
        EXPECT_EQ(valueLen_, len);
        EXPECT_TRUE(logs_.Lines().empty());
    }
}

// The fallback works in one direction. A PSS item is first checked as PSS and, when that fails, as
// PKCS#1 v1.5; an item listed as PKCS#1 v1.5 is never tried as PSS.
TEST_F(RecordReaderTest, PssItemWithPkcs1SignatureIsAccepted)
{
    device_.SetVersion(2);
    Install(Spec("MACBT", "A1B2C3D4E5F6", Padding::kPkcs1));
    EXPECT_EQ(Read("MACBT", kPss), 0);
    EXPECT_EQ(Got(12), ToBytes("A1B2C3D4E5F6"));
    EXPECT_EQ(logs_.Lines(), Lines {kPssFail});

    device_.SetVersion(1);
    Install(Spec("MACBT", "A1B2C3D4E5F6", Padding::kPss));
    EXPECT_EQ(Read("MACBT", kPkcs1), -1) << "no PSS check for a PKCS#1 v1.5 item";
    EXPECT_EQ(logs_.Lines(), (Lines {kPkcsFail, kPkcsFail}));
}

// Besides the stored bytes, the signed string carries the tag and the device's hun; a
// record signed by another key is refused too.
TEST_F(RecordReaderTest, TagHunAndKeyAreSigned)
{
    for (Layout layout : {Layout::kConstant, Layout::kVariable}) {
        const char *tag = layout == Layout::kConstant ? "MACBT" : "TMMI";
        SCOPED_TRACE(tag);
        const SignedRecord record = Install(Spec(tag, "A1B2C3D4E5F6"));
        // The unchanged record has to pass first. Otherwise the refusals below could stem from a
        // bad record and would say nothing about the tag or the hun.
        ASSERT_EQ(Read(tag), 0);
        std::string otherTag = tag;
        // Alters one character at a time by its lowest bit, so MACBT becomes LACBT, then M@CBT,
        // and so on. The record is signed for the altered tag but stored and requested under the
        // real one, so the mismatch shows up only in the signature check.
        for (char &c : otherTag) {
            const char keep = c;
            c ^= 0x01;
            RecordSpec spec = Spec(tag, "A1B2C3D4E5F6");
            spec.funcTag = otherTag;
            Store(tag, BuildRecord(TestKey::Shared(), TestHun(), spec).bytes);
            ASSERT_EQ(Read(tag), -1) << otherTag;
            c = keep;
        }
        // Puts the correctly signed record back, so that the flipped bit in byte 31 of the hun is
        // the only difference left when the next read is refused.
        Store(tag, record.bytes);
        Bytes hun = TestHun();
        hun[31] ^= 0x80;
        device_.SetHun(hun);
        EXPECT_EQ(Read(tag), -1) << "hun";
        // The original hun must be back before the next layout is installed and read, and the
        // lines logged by the refusals are dropped so that the comparison after the loop sees just
        // its own two.
        device_.SetHun(TestHun());
        logs_.Take();
    }
    Store("MACBT", BuildRecord(TestKey::Other(), TestHun(), Spec("MACBT", "A1B2C3D4E5F6")).bytes);
    EXPECT_EQ(Read("MACBT"), -1) << "another key";
    EXPECT_EQ(logs_.Lines(), (Lines {kPkcsFail, kPkcsFail}));
    EXPECT_EQ(Got(12), Bytes(12, 0xEE)) << "nothing is handed out";
    EXPECT_EQ(isConst_, 77u);
}

// Only CMEI is installed, yet the CTEI read gets as far as the signature check instead of failing
// to find an item. Both tags therefore lead to the same stored record, and the tag inside the
// signed string is what keeps one from being read as the other.
TEST_F(RecordReaderTest, RecordSignedForCmeiIsRefusedAsCtei)
{
    Install(Spec("CMEI", "A1b2C3d4E5f6G7h"));
    EXPECT_EQ(Read("CMEI"), 0);
    EXPECT_EQ(Read("CTEI"), -1);
    EXPECT_EQ(logs_.Lines(), (Lines {kPkcsFail, kPkcsFail}));
}

// A known tag with the wrong signature type and an unknown tag give the same -2 and the same log
// text. The lookup comes before any access to the store, which the call count at the end confirms.
TEST_F(RecordReaderTest, PairOutsideTheActiveCatalogueIsMinusTwo)
{
    Install(Spec("MACBT", "A1B2C3D4E5F6", Padding::kPss));
    device_.SetVersion(2);
    EXPECT_EQ(Read("MACBT", kPkcs1), -2);
    EXPECT_EQ(Read("MACBT3", kPss), -2);
    EXPECT_EQ(Read("MACBT", kPss), 0);
    EXPECT_EQ(logs_.Lines(), (Lines {"E FacSignedOperationCommon: GetFacSignDataTblIndex: unsupported signTypePtr "
                                     "RSA2048_SHA256_PKCS1V15 or funTagPtr MACBT",
                                     "E FacSignedOperationCommon: GetFacSignDataTblIndex: unsupported signTypePtr "
                                     "RSA2048_SHA256_PSS or funTagPtr MACBT3"}));
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_GET_INFO), 1u) << "only the last read reaches OEM info";
}

TEST_F(RecordReaderTest, RequestLengthsAreBoundedByTheirArrays)
{
    Install(Spec("MACBT", "A1B2C3D4E5F6"));
    // Clears what the setup may have counted, so that the zero expected after the loop speaks for
    // the refused reads alone.
    ZuvSimResetCounts();
    const std::string line = "E FacSignedOperationRead: GetOriginalDataByFunTagAndSignType: parameter invalid, ";
    struct Case {
        uint32_t funcTagLen, signTypeLen, bufLen;
    };
    // Each row spoils one length and keeps the other two valid; 5 and 23 are the lengths of MACBT
    // and RSA2048_SHA256_PKCS1V15. A length of 0 is refused, and so is one equal to its array's
    // size, 32 for the tag and 64 for the signature type.
    for (const Case &c : {Case {0, 23, 64}, Case {5, 0, 64}, Case {5, 23, 0}, Case {32, 23, 64}, Case {5, 64, 64}}) {
        FacSignDataReqInfo req = Request("MACBT", kPkcs1);
        req.funcTagLen = c.funcTagLen;
        req.signTypeLen = c.signTypeLen;
        EXPECT_EQ(Read(req, c.bufLen), -1);
        EXPECT_EQ(logs_.Lines(), Lines {line + "funcTagLen " + std::to_string(c.funcTagLen) + ", signTypeLen " +
                                        std::to_string(c.signTypeLen) + ", bufLen " + std::to_string(c.bufLen)});
    }
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_IS_VERSION), 0u) << "refused before the catalogue is asked for";

    // Arrays filled to the end: the lookup stops at each array's end.
    FacSignDataReqInfo full {};
    // No terminator is left in either array, while 31 and 63 are the largest lengths that pass the
    // check. The result -2 shows that the request got through to the lookup, and the log line must
    // hold exactly 32 and 64 characters, with nothing read from beyond the arrays.
    std::memset(full.funcTag, 'T', sizeof(full.funcTag));
    std::memset(full.signType, 'S', sizeof(full.signType));
    full.funcTagLen = 31;
    full.signTypeLen = 63;
    EXPECT_EQ(Read(full), -2);
    EXPECT_EQ(logs_.Lines(), Lines {"E FacSignedOperationCommon: GetFacSignDataTblIndex: unsupported signTypePtr " +
                                    std::string(64, 'S') + " or funTagPtr " + std::string(32, 'T')});

    // With a null request or output buffer there are no lengths to print, hence the bare line. The
    // null out-parameters are not the reason for the refusal, since a successful read accepts them
    // too.
    DataBuff out {out_.data(), 64};
    FacSignDataReqInfo req = Request("MACBT", kPkcs1);
    EXPECT_EQ(GetOriginalDataByFunTagAndSignType(nullptr, &out, nullptr, nullptr), -1);
    EXPECT_EQ(GetOriginalDataByFunTagAndSignType(&req, nullptr, nullptr, nullptr), -1);
    const std::string bare = "E FacSignedOperationRead: GetOriginalDataByFunTagAndSignType: parameter invalid";
    EXPECT_EQ(logs_.Lines(), (Lines {bare, bare}));

    // The signed string takes funcTagLen bytes of the tag.
    req.funcTagLen = 3;
    // The lookup still finds the pair, or the result would be -2. The signed string is then built
    // with MAC in place of MACBT, so the signature no longer fits it.
    EXPECT_EQ(Read(req), -1);
    EXPECT_EQ(logs_.Lines(), (Lines {kPkcsFail, kPkcsFail}));
}

// A field is a decimal length of one to three digits, a zero byte, then that many data bytes.
// AnalysisOeminfoForTagValue() parses the length, reports the prefix size through headerLen and
// returns the data in a new buffer. A bad prefix logs twice, once in the helper that rejects it
// and once in its caller.
TEST_F(RecordReaderTest, FieldPrefixes)
{
    const std::string lenLine =
        "E FacSignedOperationRead: MallocBufAccordingToDigitString: bad lenOfRandomLen -1 or intValue 0";
    auto line = [](const char *name, const std::string &text) {
        return "E FacSignedOperationRead: " + std::string(name) + ": " + text;
    };
    struct Case {
        std::string in;
        std::string data;    // expected field data, when it is read
        // The prefix size is written as soon as the prefix is parsed, even if the data then turns
        // out too short: 50 and its zero byte give 3 although the call fails.
        uint32_t headerLen;  // expected prefix length (0: not written)
        Lines lines;
    };
    // The largest length three digits can state: 4 prefix bytes and 999 data bytes, 1003 in total.
    // The zero byte is added as a string of its own because a literal converted to std::string
    // ends at its first zero.
    const std::string longest = "999" + std::string(1, '\0') + std::string(999, 'v');
    // Explicit sizes keep the embedded zero bytes. At least 4 bytes are needed to parse a prefix,
    // so a complete field of 3 bytes is refused. Leading zeros are refused as well, and the byte
    // 0xFF is logged as 255, not as a negative number. In the last row the input has 100 bytes and
    // the field states 100, so a comparison that forgot the 4 prefix bytes would accept it.
    const std::vector<Case> cases = {
        {std::string("4\0abcd", 6), "abcd", 2, {}},
        {std::string("3\0abcdef", 8), "abc", 2, {}},  // bytes after the field are not its business
        {longest, std::string(999, 'v'), 4, {}},
        {std::string("1\0x", 3), "", 0, {line("ChangeStringToUnsignedIntValue", "bad bufLen 3"), lenLine}},
        {std::string("0\0xy", 4), "", 0, {line("CheckDigitalStringValid", "bad buf[0] value 0"), lenLine}},
        {std::string("012\0", 4), "", 0, {line("CheckDigitalStringValid", "bad buf[0] value 0"), lenLine}},
        {std::string("1a\0x", 4), "", 0, {line("CheckDigitalStringValid", "i 1 and bad buf[i] 97"), lenLine}},
        {std::string("\xff\0xy", 4), "", 0, {line("CheckDigitalStringValid", "i 0 and bad buf[i] 255"), lenLine}},
        {"1234xyz", "", 0, {line("ChangeStringToUnsignedIntValue", "bad validTagNum 4"), lenLine}},
        {std::string("\0abc", 4), "", 0, {line("ChangeStringToUnsignedIntValue", "bad validTagNum 0"), lenLine}},
        {std::string("50\0abc", 6), "", 3, {line("AnalysisOeminfoForTagValue", "bad bufLen 6, tagValueLen 50")}},
        // The prefix counts towards what the field needs: one byte short, and short by
        // exactly the prefix.
        {std::string("4\0abc", 5), "", 2, {line("AnalysisOeminfoForTagValue", "bad bufLen 5, tagValueLen 4")}},
        {std::string("4\0ab", 4), "", 2, {line("AnalysisOeminfoForTagValue", "bad bufLen 4, tagValueLen 4")}},
        {"100" + std::string(1, '\0') + std::string(99, 'v'),
         "",
         4,
         {line("AnalysisOeminfoForTagValue", "bad bufLen 103, tagValueLen 100")}},
        {"100" + std::string(1, '\0') + std::string(96, 'v'),
         "",
         4,
         {line("AnalysisOeminfoForTagValue", "bad bufLen 100, tagValueLen 100")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in.substr(0, 8));
        Bytes in = ToBytes(c.in);
        DataBuff inBuff {in.data(), static_cast<uint32_t>(in.size())};
        DataBuff field {nullptr, 0};
        uint32_t headerLen = 0;
        // Empty expected data can stand for a refusal because a stated length of 0 is itself
        // refused, so no successful field is empty.
        const int32_t expected = c.data.empty() ? -1 : 0;
        ASSERT_EQ(zuv::AnalysisOeminfoForTagValue(&field, &inBuff, &headerLen), expected);
        EXPECT_EQ(headerLen, c.headerLen);
        EXPECT_EQ(logs_.Lines(), c.lines);
        if (expected == 0) {
            EXPECT_EQ(Bytes(field.buf, field.buf + field.bufLen), ToBytes(c.data));
            // On success the field's buffer belongs to the caller and has to be released with
            // free(). On failure the pointer stays null and there is nothing to release.
            std::free(field.buf);
        } else {
            EXPECT_EQ(field.buf, nullptr);
        }
    }
}

TEST_F(RecordReaderTest, RecordsCutAtTheirEdges)
{
    const Bytes value = ToBytes("A1B2C3D4E5F6");
    // Builds value, signature and random field for MACBT. An empty random leaves out the whole
    // field, prefix included, and the tail is appended after signing, so it is not covered by the
    // signature.
    auto constant = [&](const Bytes &random, const Bytes &tail) {
        RecordSpec spec {"MACBT", value, random};
        Bytes bytes = BuildRecord(TestKey::Shared(), TestHun(), spec).bytes;
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        return bytes;
    };
    // A variable-layout record whose signature prefix states `keySignLen` bytes.
    auto variable = [&](size_t keySignLen) {
        // An RSA-2048 signature has 256 bytes, which makes 512 characters of hex text. The reader
        // expects exactly that length, so a prefix stating 511 is refused before any verification.
        RecordSpec spec {"TMMI", value};
        spec.layout = Layout::kVariable;
        spec.signatureLenOverride = keySignLen;
        return BuildRecord(TestKey::Shared(), TestHun(), spec).bytes;
    };
    const std::string read = "E FacSignedOperationRead: ";
    const std::string lenLine = read + "MallocBufAccordingToDigitString: bad lenOfRandomLen -1 or intValue 0";
    struct Case {
        const char *what;
        const char *tag;
        Bytes record;
        int32_t result;
        Lines lines;
    };
    // A 12-byte value and a 512-byte signature make 524 bytes, and the constant layout refuses a
    // record that ends right there. A random of 1 byte takes 3 bytes with its prefix, one less
    // than the parser needs, so it passes only when another byte follows. Bytes after the random
    // field do no harm.
    const std::vector<Case> cases = {
        {"value and signature only",
         "MACBT",
         constant({}, {}),
         -1,
         {read + "AnalysisOeminfoForConstKeySignData: invalid keySignLen 512 or bufLen 524"}},
        {"random of 4", "MACBT", constant(ToBytes("abcd"), {}), 0, {}},
        {"extra bytes after the random field", "MACBT", constant(ToBytes("abcd"), ToBytes("tail")), 0, {}},
        {"random of 1 at the very end",
         "MACBT",
         constant(ToBytes("z"), {}),
         -1,
         {read + "ChangeStringToUnsignedIntValue: bad bufLen 3", lenLine}},
        {"random of 1 and one more byte", "MACBT", constant(ToBytes("z"), Bytes {0}), 0, {}},
        {"value only",
         "MACBT",
         value,
         -1,
         {read + "AnalysisOeminfoForConstTarData: invalid tarValueLen 12 or bufLen 12"}},
        {"value and a short rest",
         "MACBT",
         constant({}, ToBytes("12")),
         -1,
         {read + "ChangeStringToUnsignedIntValue: bad bufLen 2", lenLine}},
        {"signature field of 511",
         "TMMI",
         variable(511),
         -1,
         {read + "AnalysisOeminfoForVaribleKeySignData: bad keySignLen 512, bufLen 511"}},
        {"value field longer than the record",
         "TMMI",
         ToBytes(std::string("50\0abc", 6)),
         -1,
         {read + "AnalysisOeminfoForTagValue: bad bufLen 6, tagValueLen 50"}},
        {"variable record without a random field",
         "TMMI",
         BuildRecord(TestKey::Shared(), TestHun(), RecordSpec {"TMMI", value, {}, Padding::kPkcs1, Layout::kVariable})
             .bytes,
         -1,
         {read + "ChangeStringToUnsignedIntValue: bad bufLen 0", lenLine}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Store(c.tag, c.record);
        EXPECT_EQ(Read(c.tag), c.result);
        EXPECT_EQ(logs_.Lines(), c.lines);
        if (c.result == 0) {
            EXPECT_EQ(Got(12), value);
        }
    }
}

// The value has 12 bytes. A buffer of 11 gets nothing, not a shortened value, and a buffer of
// exactly 12 is enough because no terminator is added.
TEST_F(RecordReaderTest, CopyOutIsBoundedByTheCallersBuffer)
{
    Install(Spec("MACBT", "A1B2C3D4E5F6"));
    EXPECT_EQ(Read("MACBT", kPkcs1, 11), -1);
    EXPECT_EQ(out_, Bytes(11, 0xEE));
    EXPECT_EQ(logs_.Lines(), Lines {"E FacSignedOperationRead: GetOriginalDataByFunTagAndSignType: memcpy_s tarPtr "
                                    "fail, secRet 34"});
    EXPECT_EQ(isConst_, 77u) << "out-parameters are written only on success";

    ASSERT_EQ(Read("MACBT", kPkcs1, 12), 0);
    EXPECT_EQ(out_, ToBytes("A1B2C3D4E5F6"));

    FacSignDataReqInfo req = Request("MACBT", kPkcs1);
    Bytes buf(16, 0);
    DataBuff out {buf.data(), 16};
    // Both out-parameters are optional: a null pointer for either is skipped and the value is
    // still delivered.
    EXPECT_EQ(GetOriginalDataByFunTagAndSignType(&req, &out, nullptr, nullptr), 0);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 12), ToBytes("A1B2C3D4E5F6"));
}

// Covers the two ways into the store, a whole item for MACBT (51) and a sub-item of a reused item
// for MACSLE (216, sub 0), each with a size query followed by a read. Each row forces one platform
// call and expects the single line of the step that made it.
TEST_F(RecordReaderTest, PlatformFailuresAreLoggedWhereTheyHappen)
{
    Install(Spec("MACBT", "A1B2C3D4E5F6"));
    Install(Spec("MACSLE", "0A0B0C0D0E0F"));
    const std::string read = "E FacSignedOperationRead: ";
    struct Case {
        const char *tag;
        ZuvSimCall call;
        int32_t result;
        Lines lines;
    };
    const Case cases[] = {
        {"MACBT",
         ZUV_SIM_OEMINFO_GET_INFO,
         -4,
         {read + "ReadNoneReusedOeminfoDataMalloc: get oeminfo fail, mainId 51, tmpLen 0"}},
        {"MACBT", ZUV_SIM_OEMINFO_READ, -4, {read + "ReadNoneReusedOeminfoDataMalloc: read oeminfo fail, mainId 51"}},
        {"MACSLE",
         ZUV_SIM_OEMINFO_GET_INFO_FOR_REUSE,
         -4,
         {read + "ReadReusedOeminfoDataMalloc: get reused oeminfo fail, mainId 216, subId 0, tmpLen 0"}},
        {"MACSLE",
         ZUV_SIM_OEMINFO_READ_FOR_REUSE,
         -4,
         {read + "ReadReusedOeminfoDataMalloc: read reused oeminfo fail, mainId 216, subId 0"}},
        {"MACBT",
         ZUV_SIM_LSA_GET_HUN_BY_LENGTH,
         -4,
         {"E FacSignedOperationCommon: GetOriginalInfoToBeSigned: get hun fail, retHun -4"}},
        {"MACBT",
         ZUV_SIM_LSA_IS_VERSION,
         2,
         {"E FacSignedOperationCommon: GetFacSignDataTblIndex: unsupported signTypePtr RSA2048_SHA256_PKCS1V15 or "
          "funTagPtr MACBT"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.lines.front());
        ZuvSimFailCall(c.call, c.result, 0, 1);
        // The forced 2 for the version call is not treated as an error: it makes the PKCS#1 v1.5
        // pair drop out of the catalogue, so this row ends in the lookup's -2. Failures of the
        // store or the hun give -1.
        EXPECT_EQ(Read(c.tag), c.call == ZUV_SIM_LSA_IS_VERSION ? -2 : -1);
        EXPECT_EQ(logs_.Lines(), c.lines);
        ZuvSimClearFaults();
    }
    // A missing item takes the same path as a failed size query, down to the log line, so callers
    // cannot tell the two apart.
    device_.Remove("oeminfo/51");
    EXPECT_EQ(Read("MACBT"), -1);
    EXPECT_EQ(logs_.Lines(), Lines {read + "ReadNoneReusedOeminfoDataMalloc: get oeminfo fail, mainId 51, tmpLen 0"});
    device_.Remove("oeminfo/216.0");
    EXPECT_EQ(Read("MACSLE"), -1);
    EXPECT_EQ(logs_.Lines(),
              Lines {read + "ReadReusedOeminfoDataMalloc: get reused oeminfo fail, mainId 216, subId 0, tmpLen 0"});

    // An item that is there but holds nothing is refused as empty before any read is asked
    // for. The simulated store says "no data" for an empty sub-item; a service may instead
    // succeed with a size of 0, as the forced result 0 (size left at 0) does here.
    device_.WriteItem(51, {});
    // Restores the sub-item removed above. The refusal of MACSLE that follows thus comes from the
    // reported size of 0 and not from a missing record.
    Install(Spec("MACSLE", "0A0B0C0D0E0F"));
    ZuvSimResetCounts();
    EXPECT_EQ(Read("MACBT"), -1);
    EXPECT_EQ(logs_.Lines(), Lines {read + "ReadNoneReusedOeminfoDataMalloc: get oeminfo fail, mainId 51, tmpLen 0"});
    ZuvSimFailCall(ZUV_SIM_OEMINFO_GET_INFO_FOR_REUSE, 0, 0, 1);
    EXPECT_EQ(Read("MACSLE"), -1);
    EXPECT_EQ(logs_.Lines(),
              Lines {read + "ReadReusedOeminfoDataMalloc: get reused oeminfo fail, mainId 216, subId 0, tmpLen 0"});
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_GET_INFO), 1u);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_GET_INFO_FOR_REUSE), 1u);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ) + ZuvSimCallCount(ZUV_SIM_OEMINFO_READ_FOR_REUSE), 0u);
}

// After MACWLAN is verified and copied out, its value is compared with NV item 193 and written
// there if they differ. The comparison covers the 12 bytes of the value, so a longer NV item that
// starts with them counts as equal. An NV read that fails is logged and answered with a write, not
// with an error.
TEST_F(RecordReaderTest, WifiAddressIsMirroredIntoNvWhenItsCopyDiffers)
{
    const Bytes mac = ToBytes("A1B2C3D4E5F6");
    Install(Spec("MACWLAN", "A1B2C3D4E5F6"));
    const std::string read = "E FacSignedOperationRead: SpeacialCheckForKernelReadNvme: ";
    struct Case {
        const char *what;
        std::optional<Bytes> nv;  // the NV copy before the read; nullopt: absent
        int32_t readFault;        // forced result of the NV read, 0: none
        uint32_t writes;
        Lines lines;
    };
    const Case cases[] = {
        {"equal", mac, 0, 0, {}},
        {"equal, longer item", ToBytes("A1B2C3D4E5F6tail"), 0, 0, {}},
        {"differs", ToBytes("000000000000"), 0, 1, {}},
        {"differs in its last byte", ToBytes("A1B2C3D4E5F7"), 0, 1, {}},
        {"absent", std::nullopt, 0, 1, {read + "read nvme MACWLAN fail, retNv -3"}},
        {"read fails", mac, -8, 1, {read + "read nvme MACWLAN fail, retNv -8"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        device_.Remove("nv/193");
        if (c.nv) device_.WriteNv(193, *c.nv);
        if (c.readFault != 0) ZuvSimFailCall(ZUV_SIM_NV_READ, c.readFault, 0, 1);
        // Counting starts after the NV item has been prepared, so the numbers cover only what the
        // read itself does.
        ZuvSimResetCounts();
        ASSERT_EQ(Read("MACWLAN"), 0);
        EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_NV_READ), 1u);
        EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_NV_WRITE), c.writes);
        EXPECT_EQ(logs_.Lines(), c.lines);
        if (c.writes == 1) {
            EXPECT_EQ(device_.ReadNv(193), mac);
        }
        ZuvSimClearFaults();
    }

    // Unlike a failed NV read, a failed write makes the whole call fail. By then the value has
    // been copied but isConst and valueLen have not been set, so a caller must go by the result
    // and not by the buffer's content.
    ZuvSimFailCall(ZUV_SIM_NV_WRITE, -6, 0, 1);
    device_.Remove("nv/193");
    EXPECT_EQ(Read("MACWLAN"), -1);
    EXPECT_EQ(Got(12), mac) << "the value is already in the buffer";
    EXPECT_EQ(isConst_, 77u);
    EXPECT_EQ(valueLen_, 77u);
    EXPECT_EQ(logs_.Lines(),
              (Lines {read + "read nvme MACWLAN fail, retNv -3", read + "write nvme MACWLAN fail, retNv -6"}));

    // Other items leave NV memory alone.
    Install(Spec("MACWLAN2", "A1B2C3D4E5F6"));
    ZuvSimResetCounts();
    EXPECT_EQ(Read("MACWLAN2"), 0);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_NV_READ) + ZuvSimCallCount(ZUV_SIM_NV_WRITE), 0u);
}

}  // namespace
}  // namespace zuvtest
