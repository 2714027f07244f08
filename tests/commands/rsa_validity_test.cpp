/*
 * Checks the proof that goes with a command: hex text that must lead to a nine-byte expected value
 * made of the decode bytes, the device value and zeros. "^MMIAUTOV1" carries a container with a
 * command word, the value and a PSS signature, and its word depends on ro.hardware. "^MMIAUTORUN"
 * and "^UTAPKAUTORUN" carry one RSA block that decrypts to the value, whatever the platform.
 * CheckRsaValidity picks the way from the command name. Simulated services supply the device
 * value, inject failures and count calls, so the tests can also pin down the order of the steps.
 */
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/rsa_validity.h"
#include "command_fixture.h"
#include "common/handle.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

const std::string kE = "E ZuvAvuzaraZezudo: ";
// Three decode bytes, four device bytes and two zeros: 3 + 4 + 2 = 9.
const Bytes kExpected = {0x31, 0x32, 0x33, 0xA1, 0xA2, 0xA3, 0xA4, 0x00, 0x00};
const Bytes kWord = ToBytes("MMIAUTOV1");
const Bytes kQcomWord = ToBytes("0XEED600002C");

class RsaValidityTest : public CommandDeviceTest {
protected:
    // Passes the text with its length, so its terminator is not counted.
    static int32_t Run(const char *cmdName, const std::string &text, const Bytes &decode = kDecode)
    {
        return CheckRsaValidity(cmdName, text.data(), static_cast<uint32_t>(text.size()), decode.data(),
                                static_cast<uint32_t>(decode.size()));
    }

    // Log lines other than the parser's trace and the parameter read.
    std::vector<std::string> Failures()
    {
        std::vector<std::string> lines;
        // Reading the lines empties the log, so the lines left out here are gone as well and a
        // later call does not see them.
        for (std::string &line : logs_.Lines()) {
            if (line.find("tlv type = ") == std::string::npos && line.find("tlv len = ") == std::string::npos &&
                line.rfind("I ", 0) != 0) {
                lines.push_back(line);
            }
        }
        return lines;
    }
};

TEST_F(RsaValidityTest, ExpectedValueIsDecodeThenDeviceValueThenZeros)
{
    // The buffer is ten bytes long and the value takes nine; the tenth is expected to be zero.
    uint8_t out[10] = {};
    ASSERT_EQ(zuv::CreateOriginalDataForCheck(kDecode.data(), 3, out), 0);
    EXPECT_EQ(Bytes(out, out + 10), (Bytes {0x31, 0x32, 0x33, 0xA1, 0xA2, 0xA3, 0xA4, 0, 0, 0}));
    EXPECT_EQ(ExpectedValue(kDecode, kHun), kExpected);

    // A one-byte device value fills the rest with zeros; 8 + 1 bytes fill it whole.
    device_.SetHun({0x77});
    const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t full[10] = {};
    ASSERT_EQ(zuv::CreateOriginalDataForCheck(eight.data(), 8, full), 0);
    EXPECT_EQ(Bytes(full, full + 10), (Bytes {1, 2, 3, 4, 5, 6, 7, 8, 0x77, 0}));
    EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(RsaValidityTest, ExpectedValueFailures)
{
    struct Case {
        const char *name;
        uint32_t hunLength;  // of the device value; 0: there is none
        ZuvSimCall fail;
        int32_t result;
        uint32_t skip;
        std::string line;
    };
    // Decode is three bytes here, so a device value of 7 would need 3 + 7 = 10 of the nine bytes.
    // ZUV_SIM_CALL_KINDS is used to mean that no call is made to fail. The last case skips one
    // memcpy_s, so the copy of decode succeeds and the copy of the device value fails.
    const Case cases[] = {
        {"no device value", 0, ZUV_SIM_CALL_KINDS, 0, 0, "CreateOriginalDataForCheck: bad hunLength 0"},
        {"device value too long", 7, ZUV_SIM_CALL_KINDS, 0, 0, "CreateOriginalDataForCheck: bad hunLength 7"},
        {"device value refused", 4, ZUV_SIM_LSA_GET_HUN_BY_LENGTH, -9, 0,
         "CreateOriginalDataForCheck: get hun by length fail, retHun -9"},
        {"decode copy", 4, ZUV_SIM_MEMCPY_S, 34, 0, "CreateOriginalDataForCheck: decode memcpy_s fail, rc: 34"},
        {"device value copy", 4, ZUV_SIM_MEMCPY_S, 22, 1, "CreateOriginalDataForCheck: psn memcpy_s fail, rc: 22"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the case before it injected, so that a fault cannot reach the next one.
        ZuvSimClearFaults();
        if (c.hunLength == 0) {
            device_.Remove("security/hun");
        } else {
            device_.SetHun(Bytes(c.hunLength, 0x5C));
        }
        if (c.fail != ZUV_SIM_CALL_KINDS) ZuvSimFailCall(c.fail, c.result, c.skip, 1);
        uint8_t out[10] = {};
        EXPECT_EQ(zuv::CreateOriginalDataForCheck(kDecode.data(), 3, out), -1);
        EXPECT_EQ(logs_.Lines(), std::vector<std::string> {kE + c.line});
    }
}

TEST_F(RsaValidityTest, PssCommandOnEitherPlatform)
{
    const TestKey &key = TestKey::Shared();
    // Both containers are signed by the same key over the same value and differ in the command
    // word. A refusal below is therefore due to the word alone.
    const std::string plain = HexText(SignedContainer(key, kWord, kExpected));
    const std::string qcom = HexText(SignedContainer(key, kQcomWord, kExpected), true);
    const std::string word = kE + "CheckTlvCmdAndPlaintext: type = 0x01, len = 0x09";
    const std::string qcomWord = kE + "CheckTlvCmdAndPlaintext: type = 0x01, len = 0x0c";
    struct Case {
        std::vector<std::string> parameters;
        const std::string *good;
        const std::string *bad;
        std::string badLine;
    };
    // The parameter has to match "qcom" exactly: upper case or a trailing space selects the other
    // word, although command names are taken in any case. The refusal shows the length of the word
    // that was found, 0x09 for the plain one and 0x0c for the twelve characters of the other.
    const Case cases[] = {
        {{"ro.hardware=qcom"}, &qcom, &plain, word},
        {{"ro.hardware=QCOM"}, &plain, &qcom, qcomWord},
        {{"ro.hardware=qcom "}, &plain, &qcom, qcomWord},
        {{}, &plain, &qcom, qcomWord},  // unset: the default text is read
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.parameters.empty() ? "unset" : c.parameters[0]);
        device_.SetParameters(c.parameters);
        for (const char *name : {"^MMIAUTOV1", "^mmiautov1", "^MmIaUtOv1"}) {
            EXPECT_EQ(Run(name, *c.good), 0) << name;
            EXPECT_TRUE(Failures().empty());
        }
        EXPECT_EQ(Run("^MMIAUTOV1", *c.bad), -1);
        EXPECT_EQ(Failures(), std::vector<std::string> {c.badLine});
    }
    // An unreadable parameter counts as another platform.
    device_.SetParameters({"ro.hardware=qcom"});
    // The parameter is set to qcom but cannot be read, so the plain container passes. The result
    // is 0 although a failure line is logged.
    ZuvSimFailCall(ZUV_SIM_GET_PARAMETER, -1, 0, -1);
    EXPECT_EQ(Run("^MMIAUTOV1", plain), 0);
    EXPECT_EQ(Failures(), std::vector<std::string> {kE + "get property: ro.hardware failed."});
}

TEST_F(RsaValidityTest, PssCommandFailures)
{
    const TestKey &key = TestKey::Shared();
    Bytes otherExpected = kExpected;
    // Changes the first device byte. The container below is signed over the changed value, so its
    // signature is good and the comparison of the value has to refuse it.
    otherExpected[3] ^= 1;
    Bytes signedData = kWord;
    signedData.insert(signedData.end(), kExpected.begin(), kExpected.end());
    // Built by hand from the right word and the right value, so that the kind of signature is the
    // one thing wrong.
    const Bytes pkcs1 = TlvContainer({{1, kWord}, {2, kExpected}, {3, key.SignPkcs1(signedData)}});
    EXPECT_EQ(Run("^MMIAUTOV1", HexText(pkcs1)), -1) << "a PKCS#1 v1.5 signature is no PSS signature";
    EXPECT_EQ(Failures(), std::vector<std::string> {kE + "CheckTlvDataForSignature: rsa check fail"});

    EXPECT_EQ(Run("^MMIAUTOV1", HexText(SignedContainer(key, kWord, otherExpected))), -1);
    EXPECT_EQ(Failures(), std::vector<std::string> {kE + "CheckTlvCmdAndPlaintext: type = 0x02, len = 0x09"});

    // The plaintext is always 9 bytes, whatever decode and the device value add up to.
    const Bytes seven(kExpected.begin(), kExpected.begin() + 7);
    EXPECT_EQ(Run("^MMIAUTOV1", HexText(SignedContainer(key, kWord, seven))), -1);
    EXPECT_EQ(Failures(), std::vector<std::string> {kE + "CheckTlvCmdAndPlaintext: type = 0x02, len = 0x07"});
}

TEST_F(RsaValidityTest, PssConversionComesBeforeThePlatformAndTheDeviceValue)
{
    std::string text = HexText(SignedContainer(TestKey::Shared(), kWord, kExpected));
    // The value starts at byte 18: a three-byte outer head, 3 + 9 for the word and a three-byte
    // head for the value. Character 40 is the high digit of byte 20, and the 3 in the log line is
    // left over from byte 19.
    text[40] = 'x';  // byte 20; byte 19 is 0x32, the second decode byte
    EXPECT_EQ(Run("^MMIAUTOV1", text), -1);
    EXPECT_EQ(logs_.Lines(), (std::vector<std::string> {kE + "ConvertCharToBin: bad charValue x",
                                                        kE + "ConvertStringToBin: get highByte 3 fail, idxNum 20"}));
    // No calls at all show that bad text is refused before the platform or the device value is
    // looked up.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_GET_PARAMETER), 0u);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_GET_HUN_LENGTH), 0u);

    // Good digits, bad container: it fails in the parser, after both were asked.
    EXPECT_EQ(Run("^MMIAUTOV1", "FE0000"), -1);
    // "FE0000" is three bytes, a type and a length of zero. The parser stands at offset 3 at once
    // and finds no item there.
    EXPECT_EQ(Failures(), std::vector<std::string> {kE + "CheckTlvHeadInfo: bufLen = 0x03, offset = 0x03"});
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_GET_PARAMETER), 1u);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_GET_HUN_LENGTH), 1u);
}

TEST_F(RsaValidityTest, PkcsCommandsDecryptTheExpectedValue)
{
    const TestKey &key = TestKey::Shared();
    Bytes tenth = kExpected;
    tenth.push_back(0xEE);
    struct Case {
        const char *name;
        Bytes message;
    };
    // Here seven bytes are enough, since the two missing ones count as zeros, and a tenth byte is
    // not compared. The PSS way refuses a seven-byte value because it checks the length of the
    // field.
    const Case cases[] = {
        {"the 9 bytes", kExpected},
        {"only the meaningful 7 bytes", Bytes(kExpected.begin(), kExpected.begin() + 7)},
        {"a 10th byte", tenth},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = HexText(key.PrivateEncrypt(c.message));
        for (const char *name : {"^MMIAUTORUN", "^UTAPKAUTORUN", "^mmiautorun", "^utapkAutorun"}) {
            EXPECT_EQ(Run(name, text), 0) << name;
        }
        // The character count is halved with the remainder dropped, so the block keeps its size.
        EXPECT_EQ(Run("^MMIAUTORUN", text + "7"), 0) << "an odd last character is ignored";
    }
    EXPECT_TRUE(logs_.Lines().empty());
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_GET_PARAMETER), 0u) << "the platform plays no part";
}

TEST_F(RsaValidityTest, PkcsCommandFailures)
{
    const TestKey &key = TestKey::Shared();
    Bytes otherExpected = kExpected;
    // Changes the last of the nine bytes, which is one of the filling zeros. The refusal proves
    // that those are compared too.
    otherExpected[8] = 0x01;
    std::string badDigit = HexText(key.PrivateEncrypt(kExpected));
    badDigit[1] = 'g';
    struct Case {
        const char *name;
        std::string text;
        std::vector<std::string> lines;
    };
    // The cases stop at different steps. One character gives a length of 0, since 1 / 2 is 0, and
    // no block is asked for. A bad digit or 24577 bytes fail in the conversion. A wrong key or a
    // block of 255 bytes fails in the decryption, and the other value fails in the comparison.
    const Case cases[] = {
        {"other value",
         HexText(key.PrivateEncrypt(otherExpected)),
         {"CheckRsaValidityByPKCS: compare decode value fail"}},
        {"other key",
         HexText(TestKey::Other().PrivateEncrypt(kExpected)),
         {"GetRsaDecryptData: decrypt encrypted data fail, mallocLen 256"}},
        {"short block", HexText(Bytes(255, 0x01)), {"GetRsaDecryptData: decrypt encrypted data fail, mallocLen 255"}},
        {"one character", "A", {"GetRsaDecryptData: malloc len is invalid zero"}},
        {"bad digit",
         badDigit,
         {"ConvertCharToBin: bad charValue g", "ConvertStringToBin: get lowByte 0 fail, idxNum 0",
          "GetRsaDecryptData: convert rsa string to encrypted bin data fail"}},
        {"too long",
         std::string(2 * 24577, '0'),
         {"ConvertStringToBin: parameter invalid, numLen 24577, strLen 49154",
          "GetRsaDecryptData: convert rsa string to encrypted bin data fail"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run("^UTAPKAUTORUN", c.text), -1);
        std::vector<std::string> want;
        for (const std::string &line : c.lines) want.push_back(kE + line);
        EXPECT_EQ(logs_.Lines(), want);
    }
    // The count covers the whole loop: five of the six cases fail before the device value is
    // needed, and "other value" asks for it.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_GET_HUN_LENGTH), 1u) << "asked only after a block decrypted";
}

// gcc names the sanitizers with macros; clang may name them only through __has_feature.
#if defined(__has_feature)
#define ZUV_SANITIZER_FEATURE (__has_feature(address_sanitizer) || __has_feature(thread_sanitizer))
#else
// Without __has_feature the test below relies on the two __SANITIZE macros alone.
#define ZUV_SANITIZER_FEATURE 0
#endif

TEST_F(RsaValidityTest, OverLongTextIsRefusedBeforeAnyBlockIsAskedFor)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || ZUV_SANITIZER_FEATURE
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space limit";
#else
    // Under a 256 MiB address-space limit a block of 2 GiB cannot be had: the caller must
    // see the length refused, not an allocation line.
    struct Case {
        const char *cmdName;
        std::string lines;
    };
    // The byte count is 4294967295 / 2 = 2147483647, far above what the conversion accepts.
    const std::string lengthLine = kE + "ConvertStringToBin: parameter invalid, numLen 2147483647, strLen 4294967295\n";
    const Case cases[] = {
        {"^MMIAUTOV1", lengthLine},
        {"^MMIAUTORUN", lengthLine + kE + "GetRsaDecryptData: convert rsa string to encrypted bin data fail\n"},
    };
    // Two characters stand behind a claimed length of 4294967295, so the length must be refused
    // before the text is read.
    const std::string text = "00";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cmdName);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        zuv::UniqueFd readEnd(fds[0]);
        zuv::UniqueFd writeEnd(fds[1]);
        // The limit is set in a child, because lowering it here would also bind the tests that
        // follow.
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            readEnd.reset();
            const rlimit limit {256u << 20, 256u << 20};
            // 99 tells a failed setrlimit from the -1 expected of the check.
            int32_t ret = setrlimit(RLIMIT_AS, &limit) == 0
                              ? CheckRsaValidity(c.cmdName, text.data(), 0xFFFFFFFF, kDecode.data(),
                                                 static_cast<uint32_t>(kDecode.size()))
                              : 99;
            std::string report = std::to_string(ret) + "\n";
            // The child reads its own copy of the captured log, which the parent cannot see, so
            // the lines travel through the pipe with the result.
            for (const std::string &line : Failures()) report += line + "\n";
            ssize_t written = write(writeEnd.get(), report.data(), report.size());
            // Leaves at once, without running the test program's exit handlers a second time in
            // the child.
            _exit(written == static_cast<ssize_t>(report.size()) ? 0 : 1);
        }
        // Closed here, so that the read ends when the child's end closes.
        writeEnd.reset();
        std::string report;
        char chunk[512];
        // Reads until the child's end closes, and before waitpid: a child blocked on a full pipe
        // would not exit while the parent waits for it.
        for (ssize_t n; (n = read(readEnd.get(), chunk, sizeof(chunk))) > 0;)
            report.append(chunk, static_cast<size_t>(n));
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(report, "-1\n" + c.lines);
    }
#endif
}

TEST_F(RsaValidityTest, ArgumentChecks)
{
    const std::string pss = HexText(SignedContainer(TestKey::Shared(), kWord, kExpected));
    const std::string pkcs = HexText(TestKey::Shared().PrivateEncrypt(kExpected));
    // Nine bytes is the longest decode that passes the length check, but with the four device
    // bytes it would need 9 + 4 = 13 bytes. It is therefore refused later, with a line about the
    // device value.
    const Bytes nine(9, 0x31);
    const Bytes ten(10, 0x31);
    const Bytes none;
    struct Case {
        const char *cmdName;
        const std::string *text;
        const Bytes *decode;
        std::string line;
    };
    // Both ways refuse a decode of 0 or 10 bytes, each in its own words. The name must match
    // whole: a missing '^', a trailing space or an empty name is not found, and a null name is
    // logged as NULL.
    const Case cases[] = {
        {"^MMIAUTOV1", &pss, &none, "CheckRsaValidityByPSS: parameter invalid, decodeLen is 0"},
        {"^MMIAUTOV1", &pss, &ten, "CheckRsaValidityByPSS: parameter invalid, decodeLen is 10"},
        {"^MMIAUTOV1", &pss, &nine, "CreateOriginalDataForCheck: bad hunLength 4"},
        {"^MMIAUTORUN", &pkcs, &none, "CheckRsaValidityByPKCS: decodeLen 0 is invalid"},
        {"^MMIAUTORUN", &pkcs, &ten, "CheckRsaValidityByPKCS: decodeLen 10 is invalid"},
        {"^MMIAUTORUN", &pkcs, &nine, "CreateOriginalDataForCheck: bad hunLength 4"},
        {"MMIAUTOV1", &pss, &kDecode, "CheckRsaValidity: get index fail, cmdName: MMIAUTOV1"},
        {"^MMIAUTOV1 ", &pss, &kDecode, "CheckRsaValidity: get index fail, cmdName: ^MMIAUTOV1 "},
        {"", &pss, &kDecode, "CheckRsaValidity: get index fail, cmdName: "},
        {nullptr, &pss, &kDecode, "CheckRsaValidity: get index fail, cmdName: NULL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Bytes decode = *c.decode;  // an empty decode still has an address
        decode.reserve(1);
        EXPECT_EQ(CheckRsaValidity(c.cmdName, c.text->data(), static_cast<uint32_t>(c.text->size()), decode.data(),
                                   static_cast<uint32_t>(decode.size())),
                  -1);
        EXPECT_EQ(Failures(), std::vector<std::string> {kE + c.line});
    }
    // The PKCS way decrypts before it builds the expected value, while the PSS way builds the
    // value before it checks the signature. That is why the same nine-byte decode reaches the
    // service in one and not in the other.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_LSA_CHECK_PSS) + ZuvSimCallCount(ZUV_SIM_LSA_PUBLIC_DECRYPT), 1u)
        << "only the decodeLen 9 PKCS case gets as far as the service";

    // Calls the two ways directly with null pointers. The PSS line reports decodeLen 3 although
    // the length is fine, so that number does not by itself point to the bad argument; the PKCS
    // line gives no length here.
    EXPECT_EQ(CheckRsaValidityByPSS(nullptr, 4, kDecode.data(), 3), -1);
    EXPECT_EQ(CheckRsaValidityByPSS(pss.data(), 4, nullptr, 3), -1);
    EXPECT_EQ(CheckRsaValidityByPKCS(nullptr, 4, kDecode.data(), 3), -1);
    EXPECT_EQ(CheckRsaValidityByPKCS(pkcs.data(), 4, nullptr, 3), -1);
    const std::string psLine = kE + "CheckRsaValidityByPSS: parameter invalid, decodeLen is 3";
    const std::string pkLine = kE + "CheckRsaValidityByPKCS: parameter invalid";
    EXPECT_EQ(logs_.Lines(), (std::vector<std::string> {psLine, psLine, pkLine, pkLine}));
}

}  // namespace
}  // namespace zuvtest
