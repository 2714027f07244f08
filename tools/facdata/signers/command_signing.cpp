#include "facdata/signers/command_signing.h"

#include "factory/command_proofs.h"
#include "zuvevuzevirerer_shared.h"

namespace facdata {

std::string CommandNames(const char *last)
{
    std::string names;
    for (size_t i = 0; i < zuvfactory::kCommands.size(); ++i) {
        names += (i == 0                                  ? ""
                  : i + 1 == zuvfactory::kCommands.size() ? last
                                                          : ", ") +
                 std::string(zuvfactory::kCommands[i].name);
    }
    return names;
}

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
    return zuvfactory::ExpectedValue(decode, hun);
}

void CheckCommandName(const std::string &name)
{
    if (zuvfactory::FindCommand(name) == nullptr) {
        throw UsageError {"unknown command " + name + "; the commands are " + CommandNames(" and ")};
    }
}

std::string SignCommand(const zuvfactory::Signer &key, const std::string &name, const Bytes &decode,
                        const CommandTarget &target)
{
    CheckCommandName(name);
    const zuvfactory::CommandKind *command = zuvfactory::FindCommand(name);
    Bytes expected = ExpectedValue(decode, target.hun);
    if (command->form == zuvfactory::CommandForm::kRsaBlock) return HexOf(zuvfactory::RsaBlock(key, expected));
    std::string_view word = zuvfactory::PlatformCommandWord(target.qcom);
    return HexOf(zuvfactory::SignedContainer(key, Bytes(word.begin(), word.end()), expected));
}

bool CheckCommand(const std::string &name, const std::string &hex, const Bytes &decode)
{
    return CheckRsaValidity(name.c_str(), hex.c_str(), static_cast<uint32_t>(hex.size()), decode.data(),
                            static_cast<uint32_t>(decode.size())) == 0;
}

}  // namespace facdata
