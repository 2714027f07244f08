// Byte vectors written by hand from the record and container layouts, compared with what
// the factory producer builds and accepted by the library, so that the producer and the
// readers cannot share one mistake unnoticed.
//
// The signatures below are PKCS#1 v1.5 (deterministic) and PSS signatures made once with
// tests/data/device_key.pem by a separate signing command over the byte strings spelt out in
// the comments, and pasted here as literals. A PSS signature differs at every signing,
// so the container's is compared as given, not re-made.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "command_fixture.h"
#include "factory/command_proofs.h"
#include "factory/hex_text.h"
#include "factory/pem_signer.h"
#include "factory/signed_records.h"
#include "signed_fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

const zuvfactory::PemSigner &GoldenKey()
{
    static const zuvfactory::PemSigner key = zuvfactory::PemSigner::Load(ZUV_GOLDEN_KEY);
    return key;
}

Bytes Hex(std::string_view text)
{
    auto bytes = zuvfactory::DecodeHex(text);
    if (!bytes) throw std::runtime_error("bad literal");
    return *bytes;
}

Bytes Cat(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Signed string: "FACSIGNDATA" "A1B2C3D4E5F6" hun(A0 A1 ... BF) "MACBT" "FIXEDRND".
constexpr std::string_view kMacBtSignature =
    "09aa4fd2d4823910223ff75dd39a122265daaf4d64aba7ce97788c0fd7b23809"
    "b30ce62d1d124c0036976282c422607300adec4aa0590735ccd7aecffbe79802"
    "5376afcb891318d05a261caa722e02884c35fe35d9abc12dcf408fe1d37d8b9e"
    "d7034c1728b1ce1ac96cece9d9c6064189f0806f624a5e6a6e3cc3bee76669fb"
    "449a00e20cc219ad628dc0bc69d94eda6f5418b6de0208c60f1ca90776d55f3d"
    "9a424fe7c35ca861f5e78b1d32fd177d2d0c80542487243bd22d0167df8f1451"
    "2413cd9f179ea9c6227215d69ab1109641290b6418fdd27a05fccdbe981079bc"
    "8c89563b99d79b47253d8f603fbca14d04d5a66de333b05317360629bc5745db";

// Signed string: "FACSIGNDATA" "pass:all" hun(A0 A1 ... BF) "TMMI" "FIXEDRND".
constexpr std::string_view kTmmiSignature =
    "517b626072a11832ad863ff27914cb62a4d15322f33a2efae288ba1d35a4db6b"
    "9bfdbc419f056a10ef3e583ec6d852b63d155c44fe6d318977325da320c7e099"
    "7037387516b1c6cbc49c4c0beeb891a11e2616893b7345a5ae4635945e77913e"
    "92fcd9e0561359c87cba37aeddb7ec021f2561c23ce6866c9bc5aafd7770a5af"
    "b447095042ba01815701bdf9d340eb1aa06f9d6d1fa45589fb7f21486572c51f"
    "140fd2f8cc62ad34fd02a743fb9eb0fb15282a32819c9b859b338d6b2eb21d7e"
    "8781cacbd5f3afbb8b7f65bbaf11b8a64030728c9e2a34b197e9b9d8f6a96380"
    "31599b2a6900b15de5a3ccd4fcde7e8a5a9865a11f9be6f5322e28e074ea60c6";

// PSS (salt 32, MGF1-SHA-256) over "MMIAUTOV1" 31 32 33 A1 A2 A3 A4 00 00.
constexpr std::string_view kContainerSignature =
    "242339ba345ed0d788edd14b00df10cfbce0884e538b3f60f9508c46e862ff65"
    "a956d19a155f22ba28b87c4f5e6f7899863001b20d3caf0f2432813578ece230"
    "b1b99e1675b3fc994a9b9d97e91e1c8c947ff4d74649d92b74b68727996ae1d4"
    "646ada439d917cd869cf2588b077e1ea5b47c915386ea2304dcb1e2b5cf443ac"
    "444cd113433240539292a17c75812a33418c48966a7999af9d6e548247109a25"
    "78ba7124b59c7409b1d184d4200a3ed7d8015ac2be56f95ecb7075b340abcf04"
    "084fc76ac2592d01104adad3482ea23d59d4c267992198735b845b5515f8843f"
    "65f702a09d9bb2185f320850ff622452a1837e68f2967fa829e40e82ecac4e57";

class GoldenRecordTest : public SignedItemTest {
protected:
    GoldenRecordTest() { device_.SetPublicKeyPem(GoldenKey().PublicPem()); }
};

TEST_F(GoldenRecordTest, RecordsOfBothLayoutsMatchTheirBytesAndVerify)
{
    struct Case {
        const char *tag;
        std::string_view text;
        Layout layout;
        Bytes golden;                   // the stored record, byte for byte; the signature is stored as its hex text
        Span value, signature, random;  // where the producer says the parts lie
    };
    auto same = [](const Span &a, const Span &b) { return a.offset == b.offset && a.size == b.size; };
    const Bytes randomField =
        Hex("3800"
            "4649584544524e44");  // "8" NUL "FIXEDRND"
    const std::vector<Case> cases = {
        // Constant layout: the 12-byte value bare, the 512 signature characters bare, the
        // random field length-prefixed.
        {"MACBT",
         "A1B2C3D4E5F6",
         Layout::kConstant,
         Cat({Hex("413142324333443445354636"), ToBytes(kMacBtSignature), randomField}),
         {0, 12},
         {12, 512},
         {526, 8}},
        // Variable layout: "8" NUL value, "512" NUL signature characters, "8" NUL random.
        {"TMMI",
         "pass:all",
         Layout::kVariable,
         Cat({Hex("3800"
                  "706173733a616c6c"),
              Hex("35313200"), ToBytes(kTmmiSignature), randomField}),
         {2, 8},
         {14, 512},
         {528, 8}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tag);
        RecordSpec spec {c.tag, ToBytes(c.text), ToBytes("FIXEDRND")};
        spec.layout = c.layout;
        const SignedRecord record = BuildRecord(GoldenKey(), TestHun(), spec);
        EXPECT_EQ(zuvfactory::HexOf(record.bytes), zuvfactory::HexOf(c.golden));
        EXPECT_TRUE(same(record.value, c.value));
        EXPECT_TRUE(same(record.signature, c.signature));
        EXPECT_TRUE(same(record.random, c.random));

        Store(c.tag, c.golden);
        FacSignDataReqInfo req = Request(c.tag, kPkcs1);
        Bytes buf(64, 0xEE);
        DataBuff out {buf.data(), static_cast<uint32_t>(buf.size())};
        uint32_t valueLen = 0;
        ASSERT_EQ(GetOriginalDataByFunTagAndSignType(&req, &out, nullptr, &valueLen), 0)
            << ::testing::PrintToString(logs_.Lines());
        EXPECT_EQ(Bytes(buf.begin(), buf.begin() + valueLen), ToBytes(c.text));
    }
}

class GoldenContainerTest : public CommandDeviceTest {
protected:
    GoldenContainerTest() { device_.SetPublicKeyPem(GoldenKey().PublicPem()); }
};

TEST_F(GoldenContainerTest, WorkedContainerMatchesItsBytesAndVerifies)
{
    const Bytes word = ToBytes("MMIAUTOV1");
    const Bytes plaintext =
        Hex("313233a1a2a3a4"
            "0000");  // decode 31 32 33, hun A1..A4, zeros
    const Bytes signature = Hex(kContainerSignature);
    // L = 9 + 9 + 9 + 256 = 283 = 0x011B.
    const Bytes head =
        Hex("fd1b01"
            "010900"
            "4d4d494155544f5631"
            "020900"
            "313233a1a2a3a40000"
            "030001");
    const Bytes golden = Cat({head, signature});
    ASSERT_EQ(golden.size(), 286u);

    EXPECT_EQ(zuvfactory::ExpectedValue(kDecode, kHun), plaintext);
    EXPECT_EQ(zuvfactory::Container({{1, word}, {2, plaintext}, {3, signature}}), golden);
    // A fresh PSS signature differs; all before it does not.
    const Bytes made = zuvfactory::SignedContainer(GoldenKey(), word, plaintext);
    ASSERT_EQ(made.size(), golden.size());
    EXPECT_EQ(Bytes(made.begin(), made.begin() + static_cast<long>(head.size())), head);

    for (const Bytes &container : {golden, made}) {
        const std::string text = zuvfactory::HexOf(container);
        ASSERT_EQ(text.size(), 572u);
        EXPECT_EQ(CheckRsaValidity("^MMIAUTOV1", text.data(), static_cast<uint32_t>(text.size()), kDecode.data(),
                                   static_cast<uint32_t>(kDecode.size())),
                  0);
    }
}

}  // namespace
}  // namespace zuvtest
