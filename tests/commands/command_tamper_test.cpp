// A valid command proof with one bit flipped, at every bit: always refused.
#include <string>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using CommandTamperTest = CommandDeviceTest;

// Calls the parser directly with a container that holds the command word, the expected value and a
// signature. A flip may hit a type, a length, a value or the signature, and the answer must be -1
// for all of them.
TEST_F(CommandTamperTest, EveryBitOfAContainerIsChecked)
{
    const Bytes word = ToBytes("MMIAUTOV1");
    const Bytes expected = ExpectedValue(kDecode, kHun);
    const Bytes container = SignedContainer(TestKey::Shared(), word, expected);
    const DataBuff cmdWord {const_cast<uint8_t *>(word.data()), static_cast<uint32_t>(word.size())};
    const DataBuff plaintext {const_cast<uint8_t *>(expected.data()), static_cast<uint32_t>(expected.size())};
    // Takes its bytes by value, which gives DataBuff a writable pointer without a cast.
    auto check = [&](Bytes bytes) {
        const DataBuff tlv {bytes.data(), static_cast<uint32_t>(bytes.size())};
        return ParseAndCheckTlvDataVaild(&tlv, &cmdWord, &plaintext, 0, 2);
    };
    // The untouched container has to pass first, or the refusals below would prove nothing.
    ASSERT_EQ(check(container), 0);
    const std::string text = HexText(container);
    ASSERT_EQ(CheckRsaValidity("^MMIAUTOV1", text.data(), static_cast<uint32_t>(text.size()), kDecode.data(), 3), 0);
    for (size_t bit = 0; bit < container.size() * 8; ++bit) {
        Bytes flipped = container;
        // Bit 10, for example, is byte 1 with mask 1 << 2, or 0x04. The fresh copy above keeps it
        // to one changed bit a round.
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(check(flipped), -1) << "bit " << bit;
    }
}

// An RSA block has no fields to parse, so a flip shows up in the decryption or in the comparison
// of the decrypted value.
TEST_F(CommandTamperTest, EveryBitOfAnRsaBlockIsChecked)
{
    const Bytes block = TestKey::Shared().PrivateEncrypt(ExpectedValue(kDecode, kHun));
    auto check = [&](const Bytes &bytes) {
        const std::string text = HexText(bytes);
        return CheckRsaValidity("^MMIAUTORUN", text.data(), static_cast<uint32_t>(text.size()), kDecode.data(), 3);
    };
    ASSERT_EQ(check(block), 0);
    for (size_t bit = 0; bit < block.size() * 8; ++bit) {
        Bytes flipped = block;
        flipped[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
        ASSERT_EQ(check(flipped), -1) << "bit " << bit;
    }
}

}  // namespace
}  // namespace zuvtest
