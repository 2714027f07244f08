// A stored record of each layout and padding, changed one byte at a time: a change
// anywhere up to the end of its random field is refused, a change after it is not read.
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signed_fixture.h"

namespace zuvtest {
namespace {

class RecordTamperTest : public SignedItemTest {
protected:
    int32_t Read(const std::string &tag, const char *signType, const Bytes &item)
    {
        Store(tag, item);
        FacSignDataReqInfo req = Request(tag, signType);
        out_.assign(64, 0);
        DataBuff out {out_.data(), static_cast<uint32_t>(out_.size())};
        return GetOriginalDataByFunTagAndSignType(&req, &out, nullptr, nullptr);
    }

    Bytes out_;
};

bool InSpan(size_t i, const Span &span)
{
    return i >= span.offset && i < span.offset + span.size;
}

// The changes tried at a byte: a low bit, the high bit, and in the signature's hex text
// the next digit, so that the text still reads as a signature. The service reads hex
// digits of either case, so a letter's case is no change of the signature and is not tried.
std::vector<uint8_t> Changes(uint8_t byte, bool inSignature)
{
    std::vector<uint8_t> changes = {static_cast<uint8_t>(byte ^ 0x01), static_cast<uint8_t>(byte ^ 0x80)};
    if (inSignature) {
        const std::string digits = "0123456789abcdef";
        changes.push_back(static_cast<uint8_t>(digits[(digits.find(static_cast<char>(byte)) + 1) % 16]));
    }
    std::erase_if(changes, [byte](uint8_t c) { return std::tolower(c) == std::tolower(byte); });
    return changes;
}

TEST_F(RecordTamperTest, EveryByteUpToTheRandomFieldIsSigned)
{
    struct Case {
        const char *tag;
        const char *value;
        int32_t version;
        Padding padding;
    };
    const Case cases[] = {
        {"MACBT", "A1B2C3D4E5F6", 1, Padding::kPkcs1},
        {"MACBT", "A1B2C3D4E5F6", 2, Padding::kPss},
        {"TMMI", "pass:all", 1, Padding::kPkcs1},
        {"TMMI", "pass:all", 2, Padding::kPss},
    };
    const Bytes trailer = ToBytes("after the random field");
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tag) + (c.padding == Padding::kPss ? " PSS" : " PKCS#1 v1.5"));
        device_.SetVersion(c.version);
        const char *signType = c.version == 2 ? kPss : kPkcs1;
        SignedRecord record = BuildRecord(TestKey::Shared(), TestHun(), Spec(c.tag, c.value, c.padding));
        const size_t signedEnd = record.random.offset + record.random.size;
        ASSERT_EQ(signedEnd, record.bytes.size());
        Bytes item = record.bytes;
        item.insert(item.end(), trailer.begin(), trailer.end());
        ASSERT_EQ(Read(c.tag, signType, item), 0);

        for (size_t i = 0; i < item.size(); ++i) {
            for (uint8_t change : Changes(item[i], InSpan(i, record.signature))) {
                Bytes tampered = item;
                tampered[i] = change;
                const int32_t expected = i < signedEnd ? -1 : 0;
                ASSERT_EQ(Read(c.tag, signType, tampered), expected)
                    << "byte " << i << " set to " << int(change) << " of " << item.size();
                if (expected == 0) {
                    EXPECT_EQ(Bytes(out_.begin(), out_.begin() + record.value.size), ToBytes(c.value));
                }
            }
        }
    }
}

}  // namespace
}  // namespace zuvtest
