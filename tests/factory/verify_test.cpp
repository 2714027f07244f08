// The host side's one signature check, which the simulated security service, facdata's
// signers and inspect, and the benchmarks' references all call.
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "test_keys.h"
#include "factory/verify.h"

namespace zuvtest {
namespace {

std::shared_ptr<EVP_PKEY> PublicKeyOf(const TestKey &key)
{
    std::string pem = key.PublicPem();
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    EVP_PKEY *parsed = PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    EXPECT_NE(parsed, nullptr);
    return std::shared_ptr<EVP_PKEY>(parsed, EVP_PKEY_free);
}

TEST(VerifyTest, EachCheckTakesOnlyItsPaddingAndSaltLength)
{
    const TestKey &key = TestKey::Shared();
    std::shared_ptr<EVP_PKEY> pub = PublicKeyOf(key);
    const Bytes message = ToBytes("FACSIGNDATA0123456789AB");
    const struct Case {
        const char *what;
        Bytes signature;
        bool pkcs1, pss32, pss20, anySalt, rawBlock;
    } cases[] = {
        {"PKCS#1 v1.5", key.SignPkcs1(message), true, false, false, false, false},
        {"PSS, salt 32", key.SignPss(message), false, true, false, true, false},
        {"PSS, salt 20", key.SignPss(message, 20), false, false, true, true, false},
        {"PSS, no salt", key.SignPss(message, 0), false, false, false, true, false},
        {"PSS of another key", TestKey::Other().SignPss(message), false, false, false, false, false},
        {"PKCS#1 v1.5 of another key", TestKey::Other().SignPkcs1(message), false, false, false, false, false},
        // No digest: the block opens to the message itself, and is no SHA-256 signature.
        {"raw PKCS#1 v1.5 block", key.PrivateEncrypt(message), false, false, false, false, true},
        {"raw block of another key", TestKey::Other().PrivateEncrypt(message), false, false, false, false, false},
    };
    Bytes other = message;
    other.back() ^= 1;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(zuvfactory::VerifyPkcs1(pub.get(), message, c.signature), c.pkcs1);
        EXPECT_EQ(zuvfactory::VerifyPss(pub.get(), message, c.signature, 32), c.pss32);
        EXPECT_EQ(zuvfactory::VerifyPss(pub.get(), message, c.signature, 20), c.pss20);
        EXPECT_EQ(zuvfactory::VerifyPss(pub.get(), message, c.signature, zuvfactory::kAnyPssSaltLen), c.anySalt);
        EXPECT_EQ(zuvfactory::VerifyPkcs1Block(pub.get(), c.signature, message), c.rawBlock);
        // Over other bytes nothing verifies, nor a block that opens to a prefix of them.
        EXPECT_FALSE(zuvfactory::VerifyPkcs1(pub.get(), other, c.signature));
        EXPECT_FALSE(zuvfactory::VerifyPss(pub.get(), other, c.signature, zuvfactory::kAnyPssSaltLen));
        EXPECT_FALSE(zuvfactory::VerifyPkcs1Block(pub.get(), c.signature, other));
        EXPECT_FALSE(zuvfactory::VerifyPkcs1Block(pub.get(), c.signature, Bytes(message.begin(), message.end() - 1)));
    }
    // An empty message is a message too; a missing key verifies nothing.
    EXPECT_TRUE(zuvfactory::VerifyPss(pub.get(), {}, key.SignPss({}), 32));
    EXPECT_TRUE(zuvfactory::VerifyPkcs1(pub.get(), {}, key.SignPkcs1({})));
    EXPECT_FALSE(zuvfactory::VerifyPkcs1(nullptr, message, cases[0].signature));
    EXPECT_FALSE(zuvfactory::VerifyPkcs1Block(nullptr, key.PrivateEncrypt(message), message));
    // A block cut short is refused, not read past its end.
    Bytes block = key.PrivateEncrypt(message);
    EXPECT_FALSE(zuvfactory::VerifyPkcs1Block(pub.get(), Bytes(block.begin(), block.end() - 1), message));
}

}  // namespace
}  // namespace zuvtest
