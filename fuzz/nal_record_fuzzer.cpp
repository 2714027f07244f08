// Whole stored NAL records (item 162) read through ReadNalNumber, twice, against a model
// of the record's layout, of the signature's verdict (checked here with OpenSSL against
// the device key), of the decoder and of the cache a full buffer is served from.
//
// Byte 0: bit 0 the security service's version (2 when set), bit 1 "sign": the rest is a
// NAL value this harness signs into a genuine record (bit 2: PSS, else PKCS#1 v1.5), so
// the decoder is reached with any text; otherwise the rest is the stored record as is.
// Bytes 1 and 2 are the buffer lengths of the two reads.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "fuzz_device.h"
#include "test_records.h"
#include "signed/nal_reader.h"
#include "zuvevuzevirerer_shared.h"

namespace {

using zuvfuzz::Bytes;
using zuvfuzz::Require;

constexpr uint32_t kNalItem = 162;
constexpr size_t kTextLen = 128;
constexpr size_t kCacheLen = 129;
constexpr size_t kSignatureChars = 512;
constexpr uint8_t kUntouched = 0xA5;
constexpr std::string_view kSignedPrefix = "FACSIGNDATA";

// A length-prefixed field as the format has it: 1 to 3 decimal digits without a leading
// zero within the first 4 bytes, a NUL, then that many bytes, all inside `rest`.
std::optional<Bytes> Field(std::span<const uint8_t> rest, size_t *used)
{
    if (rest.size() < 4) return std::nullopt;
    size_t digits = 0;
    while (digits < 4 && rest[digits] != 0) ++digits;
    if (digits < 1 || digits > 3 || rest[0] == '0') return std::nullopt;
    size_t len = 0;
    for (size_t i = 0; i < digits; ++i) {
        if (!std::isdigit(rest[i])) return std::nullopt;
        len = len * 10 + (rest[i] - '0');
    }
    if (digits + 1 + len > rest.size()) return std::nullopt;
    *used = digits + 1 + len;
    return Bytes(rest.begin() + static_cast<long>(digits + 1), rest.begin() + static_cast<long>(*used));
}

struct Parsed {
    Bytes value;
    Bytes signature;  // hex text
    Bytes random;
};

std::optional<Parsed> Parse(const Bytes &record)
{
    std::span<const uint8_t> rest(record);
    size_t used = 0;
    Parsed parsed;
    auto value = Field(rest, &used);
    if (!value) return std::nullopt;
    rest = rest.subspan(used);
    auto signature = Field(rest, &used);
    if (!signature || signature->size() != kSignatureChars) return std::nullopt;
    rest = rest.subspan(used);
    auto random = Field(rest, &used);
    if (!random) return std::nullopt;
    return Parsed {*value, *signature, *random};
}

EVP_PKEY *PublicKey()
{
    static EVP_PKEY *key = [] {
        const std::string pem = zuvfuzz::DeviceKey().PublicPem();
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                      BIO_free);
        return PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr);
    }();
    return key;
}

bool Verifies(const Bytes &message, const Bytes &signature, bool pss)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_PKEY_CTX *pctx = nullptr;
    if (EVP_DigestVerifyInit(ctx.get(), &pctx, EVP_sha256(), nullptr, PublicKey()) != 1) return false;
    if (pss &&
        (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
         EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, EVP_sha256()) != 1 || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, 32) != 1)) {
        return false;
    }
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

// The verified value of a stored record, or nothing: PKCS#1 v1.5 is taken on every
// device, PSS only where the service reports version 2.
std::optional<Bytes> VerifiedValue(const Bytes &record, int32_t version)
{
    auto parsed = Parse(record);
    if (!parsed) return std::nullopt;
    Bytes signature = zuvfuzz::DecodeHex(parsed->signature);
    if (signature.size() != kSignatureChars / 2) return std::nullopt;
    Bytes message(kSignedPrefix.begin(), kSignedPrefix.end());
    message.insert(message.end(), parsed->value.begin(), parsed->value.end());
    const Bytes hun = zuvtest::TestHun();
    message.insert(message.end(), hun.begin(), hun.end());
    message.insert(message.end(), {'N', 'A', 'L'});
    message.insert(message.end(), parsed->random.begin(), parsed->random.end());
    if (Verifies(message, signature, false) || (version == 2 && Verifies(message, signature, true))) {
        return parsed->value;
    }
    return std::nullopt;
}

std::optional<char> Character(uint8_t high, uint8_t low)
{
    if (!std::isxdigit(high) || !std::isxdigit(low)) return std::nullopt;
    const char pair[3] = {static_cast<char>(high), static_cast<char>(low), '\0'};
    auto c = static_cast<char>(std::stoul(pair, nullptr, 16));
    if (std::isalnum(static_cast<unsigned char>(c)) || c == ',' || c == '-') return c;
    return std::nullopt;
}

struct Model {
    std::optional<Bytes> value;  // the record's verified value
    std::optional<Bytes> cache;  // 129 bytes once a read succeeded

    // One ReadNalNumber into a buffer of bufLen bytes, all kUntouched before.
    int32_t Read(uint32_t bufLen, Bytes *buf)
    {
        if (bufLen == 0) return -1;
        if (cache) {
            if (bufLen >= kCacheLen) {
                std::copy(cache->begin(), cache->end(), buf->begin());
                return 0;
            }
            cache.reset();
        }
        if (!value || value->size() > std::min<size_t>(bufLen, kTextLen)) return -1;
        if (bufLen * 2 < kTextLen) return -1;
        Bytes text(*value);
        text.resize(kTextLen, 0);
        Bytes chars;
        for (size_t i = 0; i < bufLen && i < kTextLen; i += 2) {
            if (text[i] == 0) break;
            auto c = Character(text[i], text[i + 1]);
            if (!c) {
                std::copy(chars.begin(), chars.end(), buf->begin());
                return -1;
            }
            chars.push_back(static_cast<uint8_t>(*c));
        }
        std::copy(chars.begin(), chars.end(), buf->begin());
        cache = chars;
        cache->resize(kCacheLen, 0);
        return 0;
    }
};

int32_t g_version = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    zuvfuzz::Device(zuvtest::TestHun());
    Require(PublicKey() != nullptr, "device key");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > 4096) return 0;
    const zuvtest::TempDevice &device = zuvfuzz::Device(zuvtest::TestHun());
    const int32_t version = (data[0] & 1) != 0 ? 2 : 1;
    if (version != g_version) {
        device.SetVersion(version);
        g_version = version;
    }
    Bytes record(data + 3, data + size);
    if ((data[0] & 2) != 0) {
        zuvtest::RecordSpec spec {"NAL", record};
        spec.layout = zuvtest::Layout::kVariable;
        spec.padding = (data[0] & 4) != 0 ? zuvtest::Padding::kPss : zuvtest::Padding::kPkcs1;
        record = zuvtest::BuildRecord(zuvfuzz::DeviceKey(), zuvtest::TestHun(), spec).bytes;
    }
    device.WriteItem(kNalItem, record);
    zuv::g_nalCache.Clear();

    Model model {VerifiedValue(record, version), std::nullopt};
    for (uint32_t bufLen : {uint32_t {data[1]}, uint32_t {data[2]}}) {
        Bytes buf(bufLen, kUntouched);
        Bytes expected(bufLen, kUntouched);
        int32_t expectedRet = model.Read(bufLen, &expected);
        int32_t ret = ReadNalNumber(reinterpret_cast<char *>(buf.data()), bufLen);
        Require(ret == expectedRet, "verdict and decoding as the model has them");
        Require(buf == expected, "the decoded characters (or the cached 129 bytes) and nothing else");
    }
    return 0;
}
