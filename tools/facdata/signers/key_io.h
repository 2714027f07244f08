// The factory key and key files, from the factory's producer, and the tool's file
// helpers for them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facdata/common/bytes.h"
#include "facdata/common/errors.h"
#include "factory/key_files.h"
#include "factory/pem_signer.h"

namespace facdata {

// The producer's names, under their own names: a PemSigner is an RSA-2048 key. The
// producer's own failures (zuvfactory::Error) end the run with exit status 1.
using zuvfactory::LoadPrivateKey;
using zuvfactory::PemSigner;
using zuvfactory::PublicKeyFingerprint;
using zuvfactory::RandomBytes;
using zuvfactory::SaveKeyPair;

// The PEM of an RSA-2048 public key file; a Failure says what the file holds instead.
std::string LoadPublicKey(const std::string &path);

// The pass phrase of an encrypted key: the first line of `file` when given, else
// FACDATA_PASSPHRASE, else nothing. An empty one is refused (Failure): it would make an
// "encrypted" key that anyone opens.
std::optional<std::string> Passphrase(const std::string &file);

// The first line of a file that holds a secret (`what`: "pass-phrase", "PIN"), read whole.
// A file that group or others may read gets a warning on standard error naming it and its
// mode; an empty secret is refused (Failure) before it is used.
std::string SecretOfFile(const std::string &path, const std::string &what);
// A secret from the environment variable `name`: nothing when it is unset; an empty one
// is refused (Failure).
std::optional<std::string> SecretOfEnvironment(const char *name, const std::string &what);

// Writes `text` to a new file; an existing file is never replaced.
void WriteNewFile(const std::string &path, const std::string &text, unsigned mode);
// The whole of a small file; a Failure names the file and the system's reason.
std::string ReadWholeFile(const std::string &path);

}  // namespace facdata
