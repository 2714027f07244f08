// Signed factory commands: the command container (head 0xFD, a 16-bit little-endian body
// length, type-length-value elements), the "^MMIAUTOV1" container, RSA blocks and the
// 9-byte value a command proves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "factory/signer.h"

namespace zuvfactory {

// What a command's hex text holds: a PSS-signed container, or an RSA private-key block.
enum class CommandForm { kPssContainer, kRsaBlock };

struct CommandKind {
    std::string_view name;
    CommandForm form;
};

// The signed commands, by the name a factory sends (matched without regard to case).
inline constexpr std::array<CommandKind, 3> kCommands = {{
    {"^MMIAUTOV1", CommandForm::kPssContainer},
    {"^MMIAUTORUN", CommandForm::kRsaBlock},
    {"^UTAPKAUTORUN", CommandForm::kRsaBlock},
}};

// The command word a container carries: the platform's, qcom or not.
inline constexpr std::string_view kCommandWord = "MMIAUTOV1";
inline constexpr std::string_view kQcomCommandWord = "0XEED600002C";

constexpr std::string_view PlatformCommandWord(bool qcom)
{
    return qcom ? kQcomCommandWord : kCommandWord;
}

constexpr bool SameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The command of this name, or nullptr.
constexpr const CommandKind *FindCommand(std::string_view name)
{
    for (const CommandKind &command : kCommands) {
        if (SameLetters(command.name, name)) return &command;
    }
    return nullptr;
}

inline constexpr uint8_t kContainerHead = 0xFD;
inline constexpr size_t kExpectedValueLen = 9;

struct TlvElement {
    uint8_t type;
    Bytes value;
};

// Head 0xFD, the body length the elements fill (or `bodyLen` when given), the elements.
// Lengths above 16 bits throw Error.
Bytes Container(const std::vector<TlvElement> &elements, std::optional<size_t> bodyLen = std::nullopt);

// The 9 bytes a command proves: `decode`, the device's command hun, zeros. Throws Error
// when the two together exceed 9 bytes.
Bytes ExpectedValue(ByteView decode, ByteView hun);

// What the container's signature covers: the command word, then the plaintext.
Bytes ContainerSignedData(ByteView word, ByteView plaintext);

// A "^MMIAUTOV1" container: `word`, `plaintext` and a PSS signature over both.
Bytes SignedContainer(const Signer &signer, ByteView word, ByteView plaintext);

// The RSA block of "^MMIAUTORUN" and "^UTAPKAUTORUN": the private-key block of the
// expected value.
Bytes RsaBlock(const Signer &signer, ByteView expected);

}  // namespace zuvfactory
