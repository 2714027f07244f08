/*
 * Runs VerifyCheckSignedData against a simulated service and compares its result, the string it
 * builds, its log lines and its service calls with what a signed item should give. Signed makes an
 * Item, signs its string and keeps that string in expected_; Info then presents the item as a
 * verify record, and Verify runs the call on a fresh buffer_. expected_ has to be set before
 * Verify, which takes its default buffer size from it. Reading logs_ also empties it, so a log
 * assertion covers the calls since the last reading, while call counts add up until they are
 * reset.
 */
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "signed_fixture.h"

namespace zuvtest {
namespace {

using Lines = std::vector<std::string>;

// The parts of one item, and a verify record pointing into them.
struct Item {
    // The command takes 11 bytes, this value 12, the hun 32, the tag 5 and the random 6, which
    // gives the 66-byte string the length tests calculate with. Changing a default here shifts
    // their numbers.
    Bytes value = ToBytes("A1B2C3D4E5F6");
    std::string tag = "MACBT";
    Bytes random = ToBytes("rand06");
    Bytes signature;
    std::string signType = kPkcs1;

    // The record borrows pointers into this item, so the item must outlive it and keep its strings
    // unresized. Take a new record after changing a field.
    FacSignVerifyInfo Info() const
    {
        FacSignVerifyInfo info {};
        info.signTypeLen = static_cast<uint32_t>(signType.size());
        info.tarValueLen = static_cast<uint32_t>(value.size());
        info.isConstTarData = 1;
        info.keySignLen = static_cast<uint32_t>(signature.size());
        info.hasRandom = 1;
        info.randomLen = static_cast<uint32_t>(random.size());
        info.cmdLen = 11;
        info.funcTagLen = static_cast<uint32_t>(tag.size());
        info.tarPtr = value.data();
        info.signTypePtr = signType.c_str();
        info.keySignPtr = signature.data();
        info.randomPtr = random.data();
        info.cmdPtr = reinterpret_cast<const uint8_t *>("FACSIGNDATA");
        info.funcTagPtr = reinterpret_cast<const uint8_t *>(tag.data());
        return info;
    }
};

class VerifierTest : public SignedItemTest {
protected:
    // Verifies into a buffer of `len` bytes (by default exactly the string's length).
    int32_t Verify(const FacSignVerifyInfo &info, size_t len = 0)
    {
        // The 0xEE fill makes bytes that the call did not write recognisable. A `len` of 0 selects
        // the default size, so an empty buffer cannot be requested through this helper.
        buffer_.assign(len != 0 ? len : expected_.size(), 0xEE);
        DataBuff out {buffer_.data(), static_cast<uint32_t>(buffer_.size())};
        return VerifyCheckSignedData(&info, &out);
    }

    // `padding` decides how the string is really signed and `signType` what the record claims, so
    // a test can make the two disagree.
    Item Signed(Padding padding, const std::string &signType)
    {
        Item item;
        item.signType = signType;
        expected_ = SignedString(item.tag, item.value, TestHun(), item.random);
        item.signature = HexBytesOf(padding == Padding::kPss ? TestKey::Shared().SignPss(expected_)
                                                             : TestKey::Shared().SignPkcs1(expected_));
        return item;
    }

    Bytes expected_;
    Bytes buffer_;
};

TEST_F(VerifierTest, BuildsTheSignedStringAndChecksIt)
{
    Item item = Signed(Padding::kPkcs1, kPkcs1);
    ASSERT_EQ(expected_.size(), 66u);
    EXPECT_EQ(Verify(item.Info()), 0);
    EXPECT_EQ(buffer_, expected_);
    // A single call, because the second PKCS#1 try follows a failed check and this one succeeds.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PKCS1), 1u);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PSS), 0u);
    EXPECT_TRUE(logs_.Lines().empty());
}

// A PKCS#1 signature declared as kPss fails the PSS check once and then passes the PKCS#1 try, so
// the result is 0 with one line logged. A PSS signature declared as kPkcs1 goes through the PKCS#1
// check twice and logs the same line twice.
TEST_F(VerifierTest, SignTypePicksTheCheckAndPkcs1IsTriedOnceMore)
{
    const std::string pssFail = "E FacSignedOperationCommon: VerifyCheckForRsa2048Sha256PSS: rsa check fail, secRet -5";
    const std::string pkcsFail = "E FacSignedOperationCommon: VerifyCheckForRsa2048Sha256: rsa check fail, secRet -5";
    struct Case {
        Padding padding;
        const char *signType;
        int32_t result;
        Lines lines;
    };
    const Case cases[] = {
        {Padding::kPss, kPss, 0, {}},
        {Padding::kPkcs1, kPss, 0, {pssFail}},
        {Padding::kPss, kPkcs1, -1, {pkcsFail, pkcsFail}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.signType);
        Item item = Signed(c.padding, c.signType);
        EXPECT_EQ(Verify(item.Info()), c.result);
        EXPECT_EQ(logs_.Lines(), c.lines);
    }
    Item item = Signed(Padding::kPss, kPss);
    // Flipping one bit after signing turns the leading 'A' (0x41) into '@' (0x40), so the
    // signature fits neither check and both log a failure.
    item.value[0] ^= 1;
    EXPECT_EQ(Verify(item.Info()), -1);
    EXPECT_EQ(logs_.Lines(), (Lines {pssFail, pkcsFail}));
}

TEST_F(VerifierTest, RandomFieldCountsOnlyWhenHasRandomIsOne)
{
    // The record still carries randomLen 6 and a valid pointer, so the 60-byte string shows that
    // the flag alone leaves the random out. The 2 tells a comparison with 1 from a test for
    // non-zero.
    for (uint32_t hasRandom : {0u, 2u}) {
        Item item;
        expected_ = SignedString(item.tag, item.value, TestHun(), {});
        item.signature = HexBytesOf(TestKey::Shared().SignPkcs1(expected_));
        FacSignVerifyInfo info = item.Info();
        info.hasRandom = hasRandom;
        ASSERT_EQ(expected_.size(), 60u);
        EXPECT_EQ(Verify(info), 0) << hasRandom;
        EXPECT_EQ(buffer_, expected_);
    }
}

TEST_F(VerifierTest, BufferOutsideTheStringsLengthIsRefusedBeforeAnyServiceCall)
{
    Item item = Signed(Padding::kPkcs1, kPkcs1);
    FacSignVerifyInfo wraps = item.Info();
    wraps.tarValueLen = 0u - (11 + 32 + 5 + 6);  // the sum wraps to 0
    EXPECT_EQ(Verify(item.Info(), 65), -1);
    // A minimum of 0 would admit any buffer if it were merely compared with bufLen, so the wrapped
    // sum has to be refused in its own right.
    EXPECT_EQ(Verify(wraps, 66), -1);
    // The service sees lengths in 16 bits, so a longer buffer would be checked in part.
    EXPECT_EQ(Verify(item.Info(), 65536), -1);
    // Read before the 67-byte call below, which passes the length checks and does reach the
    // service.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_GET_HUN_BY_LENGTH), 0u);
    EXPECT_EQ(logs_.Lines(),
              (Lines {"E FacSignedOperationCommon: VerifyCheckSignedData: bad bufLen 65, minBufLen 66",
                      "E FacSignedOperationCommon: VerifyCheckSignedData: bad bufLen 66, minBufLen 0",
                      "E FacSignedOperationCommon: VerifyCheckSignedData: bufLen 65536 too long, max 65535"}));
    EXPECT_EQ(Verify(item.Info(), 67), -1) << "the spare byte is checked too";
    // Drops the lines of the 67-byte call, so the next comparison sees one call's output.
    logs_.Take();

    // A sum that wraps to a small length passes, and the bounded copies stop it.
    wraps.tarValueLen = 0u - 44;
    // 54 - 44 gives a minimum of 10, which 66 bytes satisfy. The 11 command bytes are copied, then
    // the value's length of 4294967252 exceeds the room left and memcpy_s returns 34.
    EXPECT_EQ(Verify(wraps, 66), -1);
    EXPECT_EQ(logs_.Lines(),
              Lines {"E FacSignedOperationCommon: GetOriginalInfoToBeSigned: memcpy_s tarPtr fail, ret 34"});
}

TEST_F(VerifierTest, SignatureLongerThanTheServiceTakesIsRefusedBeforeAnyServiceCall)
{
    // Cut to 16 bits, these lengths would leave the service the genuine 512-byte
    // signature, half of it, or nothing to check.
    for (uint32_t keySignLen : {66048u, 65536u + 256u, 65536u}) {
        SCOPED_TRACE(keySignLen);
        Item item = Signed(Padding::kPkcs1, kPkcs1);
        // The zeros go behind the genuine signature. 66048 - 65536 is 512, so a cut length would
        // cover exactly the genuine part and verify.
        item.signature.resize(keySignLen, 0);
        // Starts this round at zero; the reset in the last round also serves the 65535-byte case
        // after the loop.
        ZuvSimResetCounts();
        EXPECT_EQ(Verify(item.Info()), -1);
        EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_GET_HUN_BY_LENGTH), 0u);
        EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PKCS1), 0u);
        EXPECT_EQ(logs_.Lines(), Lines {"E FacSignedOperationCommon: VerifyCheckSignedData: bad keySignLen " +
                                        std::to_string(keySignLen)});
    }
    Item item = Signed(Padding::kPkcs1, kPkcs1);
    item.signature.resize(65535, 0);
    EXPECT_EQ(Verify(item.Info()), -1) << "the longest length the service takes is checked whole";
    // Both PKCS#1 tries ran on the padded signature; a refusal by length would have left the count
    // at 0.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PKCS1), 2u);
}

TEST_F(VerifierTest, ArgumentAndBuildFailures)
{
    Item item = Signed(Padding::kPkcs1, kPkcs1);
    // A length of 0 is below any valid minimum, so the signTypePtr line expected below shows that
    // the pointers are checked before the size.
    DataBuff out {buffer_.data(), 0};
    EXPECT_EQ(VerifyCheckSignedData(nullptr, &out), -1);
    FacSignVerifyInfo info = item.Info();
    EXPECT_EQ(VerifyCheckSignedData(&info, nullptr), -1);
    info.signTypePtr = nullptr;
    EXPECT_EQ(VerifyCheckSignedData(&info, &out), -1);
    EXPECT_EQ(logs_.Lines(), (Lines {"E FacSignedOperationCommon: VerifyCheckSignedData: parameter invalid",
                                     "E FacSignedOperationCommon: VerifyCheckSignedData: parameter invalid",
                                     "E FacSignedOperationCommon: VerifyCheckSignedData: signTypePtr invalid"}));

    // Makes one hun lookup return -9; the next Verify gets its hun again. The lookup comes before
    // the first copy, which is why the buffer keeps its fill.
    ZuvSimFailCall(ZUV_SIM_LSA_GET_HUN_BY_LENGTH, -9, 0, 1);
    EXPECT_EQ(Verify(item.Info()), -1);
    EXPECT_EQ(buffer_, Bytes(66, 0xEE)) << "untouched";
    EXPECT_EQ(logs_.Lines(), Lines {"E FacSignedOperationCommon: GetOriginalInfoToBeSigned: get hun fail, retHun -9"});

    item.signType = "RSA2048_SHA256";
    EXPECT_EQ(Verify(item.Info()), -1);
    EXPECT_EQ(buffer_, expected_) << "built before the lookup";
    EXPECT_EQ(logs_.Lines(), Lines {"E FacSignedOperationCommon: GetFacSignVerifyTypeTblIndex: unsupported signType "
                                    "RSA2048_SHA256"});
    // Counted over the whole test: none of these failures got as far as a signature check.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PKCS1), 0u);
}

TEST_F(VerifierTest, EachFailedCopyNamesItsPart)
{
    // Listed in copy order. `skip` lets that many memcpy_s calls through first, so at 2 the
    // command and the value are copied and the hun fails. A change in the order of the copies
    // needs the same change here.
    const char *lines[] = {
        "memcpy_s cmdPtr fail, ret 34",           "memcpy_s tarPtr fail, ret 34",    "memcpy_s hunValue fail, ret 34",
        "failed to memcpy_s fun tag and ret: 34", "memcpy_s randomPtr fail, ret 34",
    };
    Item item = Signed(Padding::kPkcs1, kPkcs1);
    for (uint32_t skip = 0; skip < 5; ++skip) {
        ZuvSimFailCall(ZUV_SIM_MEMCPY_S, 34, skip, 1);
        EXPECT_EQ(Verify(item.Info()), -1);
        EXPECT_EQ(logs_.Lines(),
                  Lines {std::string("E FacSignedOperationCommon: GetOriginalInfoToBeSigned: ") + lines[skip]});
        // Keeps a fault that did not fire from reaching the next round.
        ZuvSimClearFaults();
    }
}

}  // namespace
}  // namespace zuvtest
