#include "commands.h"

#include <strings.h>

#include "zuvevuzevirerer_shared.h"

namespace facdata {
namespace {

constexpr uint8_t kHead = 0xFD;

bool IsPssCommand(const std::string &name)
{
    return ::strcasecmp(name.c_str(), "^MMIAUTOV1") == 0;
}

bool IsPkcsCommand(const std::string &name)
{
    return ::strcasecmp(name.c_str(), "^MMIAUTORUN") == 0 || ::strcasecmp(name.c_str(), "^UTAPKAUTORUN") == 0;
}

void AppendLe16(Bytes &out, size_t value)
{
    out.push_back(static_cast<uint8_t>(value & 0xFF));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendElement(Bytes &out, uint8_t type, const Bytes &value)
{
    out.push_back(type);
    AppendLe16(out, value.size());
    out.insert(out.end(), value.begin(), value.end());
}

Bytes PlatformCommandWord(bool qcom)
{
    std::string word = qcom ? "0XEED600002C" : "MMIAUTOV1";
    return Bytes(word.begin(), word.end());
}

}  // namespace

Bytes ExpectedValue(const Bytes &decode, const Bytes &hun)
{
    if (hun.empty() || hun.size() >= kExpectedLen) {
        throw UsageError {"the command hun is 1 to 8 bytes, not " + std::to_string(hun.size())};
    }
    size_t limit = kExpectedLen - hun.size();
    if (decode.empty() || decode.size() > limit) {
        throw UsageError {"the decode value is 1 to " + std::to_string(limit) + " bytes beside a hun of " +
                          std::to_string(hun.size()) + " bytes, not " + std::to_string(decode.size())};
    }
    Bytes expected = decode;
    expected.insert(expected.end(), hun.begin(), hun.end());
    expected.resize(kExpectedLen, 0);
    return expected;
}

std::string SignCommand(const PrivateKey &key, const std::string &name, const Bytes &decode, const CommandTarget &target)
{
    if (!IsPssCommand(name) && !IsPkcsCommand(name)) {
        throw UsageError {"unknown command " + name + "; the commands are ^MMIAUTOV1, ^MMIAUTORUN and ^UTAPKAUTORUN"};
    }
    Bytes expected = ExpectedValue(decode, target.hun);
    if (IsPkcsCommand(name)) return HexOf(key.PrivateEncrypt(expected));

    Bytes word = PlatformCommandWord(target.qcom);
    Bytes signedString = word;
    signedString.insert(signedString.end(), expected.begin(), expected.end());
    Bytes signature = key.Sign(signedString, Scheme::kPss);
    Bytes body;
    AppendElement(body, 0x01, word);
    AppendElement(body, 0x02, expected);
    AppendElement(body, 0x03, signature);
    Bytes container {kHead};
    AppendLe16(container, body.size());
    container.insert(container.end(), body.begin(), body.end());
    return HexOf(container);
}

bool CheckCommand(const std::string &name, const std::string &hex, const Bytes &decode)
{
    return CheckRsaValidity(name.c_str(), hex.c_str(), static_cast<uint32_t>(hex.size()), decode.data(),
                            static_cast<uint32_t>(decode.size())) == 0;
}

}  // namespace facdata
