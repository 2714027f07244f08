/*
 * Signs factory commands and checks them through the library, choosing the signature form by
 * comparing names without regard to case. SignCommand validates the name, builds the 9-byte
 * expected value, then makes either a raw private-key block or a container that also carries the
 * platform's command word. It holds no state, and argument errors surface as UsageError before the
 * key is used.
 */
#include "commands.h"

#include <strings.h>

#include "factory/commands.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {
namespace {

bool IsPssCommand(const std::string &name)
{
    return ::strcasecmp(name.c_str(), "^MMIAUTOV1") == 0;
}

bool IsPkcsCommand(const std::string &name)
{
    return ::strcasecmp(name.c_str(), "^MMIAUTORUN") == 0 || ::strcasecmp(name.c_str(), "^UTAPKAUTORUN") == 0;
}

// The word has no terminating zero in the result; only its characters are copied.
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
    // With an 8-byte hun this is 1, the smallest it can be, because longer huns were refused
    // above.
    size_t limit = kExpectedLen - hun.size();
    if (decode.empty() || decode.size() > limit) {
        throw UsageError {"the decode value is 1 to " + std::to_string(limit) + " bytes beside a hun of " +
                          std::to_string(hun.size()) + " bytes, not " + std::to_string(decode.size())};
    }
    return zuvfactory::ExpectedValue(decode, hun);
}

void CheckCommandName(const std::string &name)
{
    if (!IsPssCommand(name) && !IsPkcsCommand(name)) {
        throw UsageError {"unknown command " + name + "; the commands are ^MMIAUTOV1, ^MMIAUTORUN and ^UTAPKAUTORUN"};
    }
}

std::string SignCommand(const zuvfactory::Signer &key, const std::string &name, const Bytes &decode, const CommandTarget &target)
{
    CheckCommandName(name);
    Bytes expected = ExpectedValue(decode, target.hun);
    if (IsPkcsCommand(name)) return HexOf(zuvfactory::RsaBlock(key, expected));
    // The name passed CheckCommandName and is not a PKCS command, so it can only be the PSS one.
    return HexOf(zuvfactory::SignedContainer(key, PlatformCommandWord(target.qcom), expected));
}

bool CheckCommand(const std::string &name, const std::string &hex, const Bytes &decode)
{
    return CheckRsaValidity(name.c_str(), hex.c_str(), static_cast<uint32_t>(hex.size()), decode.data(),
                            static_cast<uint32_t>(decode.size())) == 0;
}

}  // namespace facdata
