#include "commands.h"

#include <strings.h>

#include "device.h"
#include "factory/commands.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {
namespace {

constexpr size_t kExpectedLen = zuvfactory::kExpectedValueLen;
constexpr size_t kMaxDecodeLen = 8;

bool IsPssCommand(const std::string &name)
{
    return ::strcasecmp(name.c_str(), "^MMIAUTOV1") == 0;
}

bool IsPkcsCommand(const std::string &name)
{
    return ::strcasecmp(name.c_str(), "^MMIAUTORUN") == 0 || ::strcasecmp(name.c_str(), "^UTAPKAUTORUN") == 0;
}

Bytes PlatformCommandWord()
{
    std::string word = GetCurrentPlatformInfo() != 0 ? "0XEED600002C" : "MMIAUTOV1";
    return Bytes(word.begin(), word.end());
}

}  // namespace

Bytes ExpectedValue(const Bytes &decode)
{
    if (decode.empty() || decode.size() > kMaxDecodeLen) throw UsageError {"the decode value is 1 to 8 bytes"};
    Bytes hun = DeviceCommandHun();
    if (hun.size() > kExpectedLen - decode.size()) {
        throw Failure {"the device's hun (" + std::to_string(hun.size()) + " bytes) leaves no room beside " +
                       std::to_string(decode.size()) + " decode bytes"};
    }
    return zuvfactory::ExpectedValue(decode, hun);
}

std::string SignCommand(const PrivateKey &key, const std::string &name, const Bytes &decode)
{
    if (!IsPssCommand(name) && !IsPkcsCommand(name)) throw UsageError {"unknown command " + name};
    Bytes expected = ExpectedValue(decode);
    if (IsPkcsCommand(name)) return HexOf(zuvfactory::RsaBlock(key, expected));
    return HexOf(zuvfactory::SignedContainer(key, PlatformCommandWord(), expected));
}

bool CheckCommand(const std::string &name, const std::string &hex, const Bytes &decode)
{
    return CheckRsaValidity(name.c_str(), hex.c_str(), static_cast<uint32_t>(hex.size()), decode.data(),
                            static_cast<uint32_t>(decode.size())) == 0;
}

}  // namespace facdata
