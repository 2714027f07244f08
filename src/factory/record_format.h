// What a stored record of a signed factory item is made of, said once for the producer
// and the factory tool. The signed byte string is kSignedPrefix, the value, the device's
// kRecordHunLen-byte hun, the function tag and the random field; the record holds the
// value, the RSA-2048 signature as kSignatureHexLen hex characters and the random field.
// Header-only and free of OpenSSL, so that the device's agent can take it too. The
// library keeps its own copies (it includes nothing of the producer); the producer checks
// that they agree when it compiles.
#pragma once

#include <cstddef>
#include <string_view>

namespace zuvfactory {

// The word that opens every signed byte string.
inline constexpr std::string_view kSignedPrefix = "FACSIGNDATA";
// The bytes of the device's hun that are signed.
inline constexpr size_t kRecordHunLen = 32;
// An RSA-2048 signature, and the record's signature field: its hex text.
inline constexpr size_t kSignatureLen = 256;
inline constexpr size_t kSignatureHexLen = 2 * kSignatureLen;
// The PSS salt length the device accepts: the digest's length.
inline constexpr int kPssSaltLen = 32;
// The longest value: a length prefix has at most three digits.
inline constexpr size_t kMaxFieldLen = 999;

}  // namespace zuvfactory
