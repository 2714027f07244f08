#include "facdata/signers/command_signing.h"

#include "factory/command_proofs.h"

namespace facdata {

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

}  // namespace facdata
