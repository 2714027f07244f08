// Key files as a factory keeps them: pass-phrase-protected private keys that never
// prompt, public keys checked for what they are, and the fingerprint of a public key.
#pragma once

#include <optional>
#include <string>

#include "factory/pem_signer.h"

namespace zuvfactory {

// The RSA-2048 private key of a PEM file. An encrypted key needs `passphrase`; without
// one, or with a wrong one, Error says so. Nothing ever prompts on a terminal.
PemSigner LoadPrivateKey(const std::string &path, const std::optional<std::string> &passphrase);

// Writes `dir`/private.pem (mode 0600; AES-256-CBC encrypted when a pass phrase is given)
// and `dir`/public.pem. `dir` and its parents are created when missing; an existing key
// file is never replaced, and both are checked before either is written.
void SaveKeyPair(const PemSigner &signer, const std::string &dir, const std::optional<std::string> &passphrase);

// The "PUBLIC KEY" PEM of `text` when it holds an RSA-2048 public key; otherwise Error
// names `name` and what it holds instead (a private key, another key, no PEM at all).
std::string CheckedPublicPem(const std::string &text, const std::string &name);

// SHA-256 over the DER SubjectPublicKeyInfo of a PEM public key, in lower-case hex: what
// `openssl pkey -pubout -outform DER | sha256sum` prints.
std::string PublicKeyFingerprint(const std::string &publicPem);

}  // namespace zuvfactory
