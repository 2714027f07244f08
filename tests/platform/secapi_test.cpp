#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "test_keys.h"
#include "fixture.h"
#include "secapi_shared.h"

namespace zuvtest {
namespace {

LsaDataItem Item(const Bytes &bytes)
{
    // Only points into `bytes`, so the vector must outlive the item; this is why callers keep each
    // one in a named variable or a parameter. The length has 16 bits, so an input must stay below
    // 65536 bytes.
    return LsaDataItem {bytes.data(), static_cast<uint16_t>(bytes.size()), 0, 0};
}

int32_t Check(bool pss, const Bytes &message, const Bytes &signature)
{
    // The order matters: message first, signature second. Both checks take the same set, so `pss`
    // is the only difference between them.
    LsaDataItem set[2] = {Item(message), Item(signature)};
    return pss ? LsaDataSetSHA256RSACheckPSS(set, 0, 2) : LsaDataSetSHA256RSACheck(set, 0, 2);
}

class SecurityTest : public DeviceTest {
protected:
    // The base and the members declared below are initialized before this body runs, so device_
    // and key_ are both ready.
    SecurityTest() { device_.SetPublicKeyPem(key_.PublicPem()); }
    const TestKey &key_ = TestKey::Shared();
    const Bytes message_ = ToBytes("FACSIGNDATA0123456789AB the rest of a signed string");
};

// A form in which the same signature is handed over. The check is not told which one it gets and
// has to accept all of them.
struct Encoding {
    const char *name;
    Bytes (*encode)(const Bytes &);
};

const Encoding kEncodings[] = {
    {"raw", [](const Bytes &s) { return s; }},
    {"hex", [](const Bytes &s) { return HexBytesOf(s); }},
    {"HEX", [](const Bytes &s) { return HexBytesOf(s, true); }},
};

TEST_F(SecurityTest, GenuineSignaturesVerifyAndOneFlippedBitDoesNot)
{
    for (bool pss : {false, true}) {
        Bytes signature = pss ? key_.SignPss(message_) : key_.SignPkcs1(message_);
        for (const Encoding &encoding : kEncodings) {
            SCOPED_TRACE(std::string(pss ? "pss " : "pkcs1 ") + encoding.name);
            EXPECT_EQ(Check(pss, message_, encoding.encode(signature)), 0);

            Bytes message = message_;
            // Changed after signing, so the message's digest no longer matches the one in the
            // signature.
            message[5] ^= 0x01;
            EXPECT_NE(Check(pss, message, encoding.encode(signature)), 0);

            Bytes flipped = signature;
            // Flipped before encoding, so the hex forms stay valid text and fail on the signature,
            // not on their format.
            flipped[100] ^= 0x10;
            EXPECT_NE(Check(pss, message_, encoding.encode(flipped)), 0);
        }
    }
}

TEST_F(SecurityTest, EachCheckRefusesTheOtherPadding)
{
    EXPECT_NE(Check(true, message_, key_.SignPkcs1(message_)), 0) << "PKCS#1 v1.5 signature under the PSS check";
    EXPECT_NE(Check(false, message_, key_.SignPss(message_)), 0) << "PSS signature under the PKCS#1 v1.5 check";
    // A SHA-256 digest has 32 bytes and the salt must have just as many, so 20 and 64 are both
    // refused although the key and the message are right.
    EXPECT_NE(Check(true, message_, key_.SignPss(message_, 20)), 0) << "a salt shorter than the digest";
    EXPECT_NE(Check(true, message_, key_.SignPss(message_, 64)), 0) << "a salt longer than the digest";
}

TEST_F(SecurityTest, BadSignaturesAndKeysFail)
{
    Bytes signature = key_.SignPkcs1(message_);
    Bytes short255(signature.begin(), signature.end() - 1);
    EXPECT_NE(Check(false, message_, short255), 0) << "255 bytes";
    Bytes hex = HexBytesOf(signature);
    hex[7] = 'g';
    EXPECT_NE(Check(false, message_, hex), 0) << "not hex";
    Bytes hex511(hex.begin(), hex.end() - 1);
    EXPECT_NE(Check(false, message_, hex511), 0);

    LsaDataItem set[2] = {Item(message_), Item(signature)};
    EXPECT_NE(LsaDataSetSHA256RSACheck(set, 0, 1), 0) << "a set is two elements";
    EXPECT_NE(LsaDataSetSHA256RSACheck(set, 1, 2), 0) << "no such key";
    EXPECT_NE(LsaDataSetSHA256RSACheck(nullptr, 0, 2), 0);
    set[1].reserved1 = 1;
    EXPECT_NE(LsaDataSetSHA256RSACheck(set, 0, 2), 0) << "reserved fields must be zero";
    set[1].reserved1 = 0;
    set[1].data = nullptr;
    EXPECT_NE(LsaDataSetSHA256RSACheck(set, 0, 2), 0);

    EXPECT_NE(Check(false, message_, TestKey::Other().SignPkcs1(message_)), 0) << "another key's signature";
    device_.SetPublicKeyPem("-----BEGIN PUBLIC KEY-----\nnot a key\n-----END PUBLIC KEY-----\n");
    EXPECT_NE(Check(false, message_, signature), 0) << "key file that is not PEM";
    device_.Remove("security/public.pem");
    EXPECT_NE(Check(false, message_, signature), 0) << "no key file";

    // The genuine key reached through a link, in the key's place or the folder's, is no key.
    TempDir outside("zuv-outside");
    ASSERT_EQ(::mkdir(outside.Path("security").c_str(), 0755), 0);
    std::ofstream(outside.Path("security/public.pem")) << key_.PublicPem();
    ASSERT_EQ(::symlink(outside.Path("security/public.pem").c_str(), device_.Path("security/public.pem").c_str()), 0);
    EXPECT_NE(Check(false, message_, signature), 0) << "the key file a link";
    device_.Remove("security/public.pem");
    RemoveTree(device_.Path("security"));
    ASSERT_EQ(::symlink(outside.Path("security").c_str(), device_.Path("security").c_str()), 0);
    EXPECT_NE(Check(false, message_, signature), 0) << "its folder a link";
    device_.Remove("security");
    device_.SetPublicKeyPem(key_.PublicPem());
    EXPECT_EQ(Check(false, message_, signature), 0);
    ::unsetenv("ZUV_DEVICE_DIR");
    EXPECT_NE(Check(false, message_, signature), 0) << "no device";
}

TEST_F(SecurityTest, ReplacedKeyFileIsParsedAgain)
{
    // Makes the service load the first key. If it held on to that key, the checks after the swap
    // would give the opposite results.
    EXPECT_EQ(Check(false, message_, key_.SignPkcs1(message_)), 0);
    device_.Remove("security/public.pem");
    device_.SetPublicKeyPem(TestKey::Other().PublicPem());
    EXPECT_NE(Check(false, message_, key_.SignPkcs1(message_)), 0);
    EXPECT_EQ(Check(false, message_, TestKey::Other().SignPkcs1(message_)), 0);
}

// Checks on several threads while the key file is replaced again and again by rename: a
// check that starts and ends with one key in place verifies exactly that key's signature.
TEST_F(SecurityTest, ReplacedKeyFileIsSeenAtOnceByEveryThread)
{
    const std::string pems[] = {key_.PublicPem(), TestKey::Other().PublicPem()};
    const Bytes signatures[] = {key_.SignPkcs1(message_), TestKey::Other().SignPkcs1(message_)};
    // Even: key phase / 2 % 2 is in place; odd: being replaced.
    std::atomic<int> phase {0};
    std::atomic<bool> done {false};
    std::atomic<int> wrong {0};
    std::atomic<int> checked {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (!done.load()) {
                // The phase is read on both sides of the check. Equal even values mean that no
                // swap began or ended in between; other rounds are dropped without a verdict. The
                // phase only grows, so an equal value cannot be a return to an earlier one.
                const int before = phase.load();
                const int verdict = Check(false, message_, signatures[0]);
                if (before % 2 != 0 || phase.load() != before) continue;
                ++checked;
                // Signature 0 must verify exactly while key 0 is in place: phase 4 gives 4 / 2 % 2
                // = 0, so it has to pass; phase 6 gives 1, so it has to be refused.
                if ((verdict == 0) != (before / 2 % 2 == 0)) ++wrong;
            }
        });
    }
    // Each key stays in place until a few checks have run wholly under it (or, on a very
    // slow run, for at most a few seconds).
    auto letChecksRun = [&] {
        const int target = checked.load() + 4;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (checked.load() < target && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    constexpr int kSwaps = 20;
    letChecksRun();
    for (int swap = 1; swap <= kSwaps; ++swap) {
        // Odd before the file is touched and even only after the rename, so a check that overlaps
        // the swap is not judged.
        phase.store(2 * swap - 1);
        const std::string next = device_.Path("security/public.pem.new");
        // Written under another name and renamed into place, so a reader opens either the whole
        // old key or the whole new one, never a half-written file.
        device_.WriteFile("security/public.pem.new", ToBytes(pems[swap % 2]));
        ASSERT_EQ(std::rename(next.c_str(), device_.Path("security/public.pem").c_str()), 0);
        phase.store(2 * swap);
        letChecksRun();
    }
    // The threads use this function's locals by reference, so they must end before it returns;
    // joining also makes the counts final.
    done = true;
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
    // One wait before the first swap and one after each of the 20 make 21, with 4 checks each: 84.
    EXPECT_GE(checked.load(), 4 * (kSwaps + 1));
}

TEST_F(SecurityTest, VersionAndHun)
{
    EXPECT_EQ(LsaIsVersion(), 1) << "no version file";
    device_.SetVersion(2);
    EXPECT_EQ(LsaIsVersion(), 2);

    EXPECT_EQ(LsaGetHunLength(), 0u) << "no hun";
    Bytes hun(40);
    // Multiples of 7 modulo 256 differ for all 40 positions, so a copy from a wrong offset would
    // not match.
    for (size_t i = 0; i < hun.size(); ++i) hun[i] = static_cast<uint8_t>(i * 7);
    device_.SetHun(hun);
    EXPECT_EQ(LsaGetHunLength(), 40u);
    // Changes only the reported length: the 40 bytes stay, and the 32-byte read below still
    // succeeds.
    device_.SetHunLength(9);
    EXPECT_EQ(LsaGetHunLength(), 9u);

    uint8_t buf[32] = {};
    ASSERT_EQ(LsaGetHunByLength(buf, 32, 32), 0);
    EXPECT_EQ(Bytes(buf, buf + 32), Bytes(hun.begin(), hun.begin() + 32));
    EXPECT_NE(LsaGetHunByLength(buf, 32, 33), 0) << "longer than the buffer";
    EXPECT_NE(LsaGetHunByLength(buf, 32, 0), 0);
    EXPECT_NE(LsaGetHunByLength(nullptr, 32, 32), 0);
    device_.SetHun(Bytes(16, 1));
    EXPECT_NE(LsaGetHunByLength(buf, 32, 32), 0) << "longer than the hun";

    ::unsetenv("ZUV_DEVICE_DIR");
    EXPECT_LT(LsaIsVersion(), 0);
    // The length is unsigned and cannot carry an error, so no device reads the same as no hun.
    EXPECT_EQ(LsaGetHunLength(), 0u);
    EXPECT_NE(LsaGetHunByLength(buf, 32, 8), 0);
}

// A set version answers in place of the device's file, counted like any call, behind a
// fault; cleared, the file answers again.
TEST_F(SecurityTest, SetServiceVersionAnswersUntilCleared)
{
    // The file keeps saying 2, so the 1 and the 7 below can only come from the set version.
    device_.SetVersion(2);
    ZuvSimSetServiceVersion(1);
    EXPECT_EQ(LsaIsVersion(), 1);
    ZuvSimSetServiceVersion(7);
    EXPECT_EQ(LsaIsVersion(), 7);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_IS_VERSION), 2u);
    ZuvSimFailCall(ZUV_SIM_LSA_IS_VERSION, -5, 0, 1);
    EXPECT_EQ(LsaIsVersion(), -5) << "a fault comes first";
    EXPECT_EQ(LsaIsVersion(), 7);
    ZuvSimClearServiceVersion();
    EXPECT_EQ(LsaIsVersion(), 2);
}

TEST_F(SecurityTest, PublicDecryptRecoversTheMessage)
{
    Bytes secret = ToBytes("123456789");
    Bytes block = key_.PrivateEncrypt(secret);
    ASSERT_EQ(block.size(), 256u);
    LsaDataItem item = Item(block);
    // Room for 10 bytes lies between the 9-byte secret, which fits, and the 11-byte one below,
    // which does not.
    uint8_t out[10] = {};
    uint32_t outLen = 0;
    ASSERT_EQ(LsaDataRSAPublicDecrypt(&item, 2, out, 10, &outLen), 0);
    EXPECT_EQ(outLen, 9u);
    EXPECT_EQ(Bytes(out, out + 9), secret);

    Bytes longer = key_.PrivateEncrypt(ToBytes("12345678901"));
    LsaDataItem longItem = Item(longer);
    EXPECT_NE(LsaDataRSAPublicDecrypt(&longItem, 2, out, 10, &outLen), 0) << "does not fit the capacity";

    Bytes tampered = block;
    tampered[0] ^= 0x80;
    LsaDataItem bad = Item(tampered);
    EXPECT_NE(LsaDataRSAPublicDecrypt(&bad, 2, out, 10, &outLen), 0);
    Bytes shortBlock(block.begin(), block.end() - 1);
    LsaDataItem shortItem = Item(shortBlock);
    EXPECT_NE(LsaDataRSAPublicDecrypt(&shortItem, 2, out, 10, &outLen), 0);
    EXPECT_NE(LsaDataRSAPublicDecrypt(&item, 1, out, 10, &outLen), 0) << "unknown padding";
    Bytes other = TestKey::Other().PrivateEncrypt(secret);
    LsaDataItem otherItem = Item(other);
    EXPECT_NE(LsaDataRSAPublicDecrypt(&otherItem, 2, out, 10, &outLen), 0) << "another key's block";
}

}  // namespace
}  // namespace zuvtest
