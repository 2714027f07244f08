// The device's public key, parsed once and again only when its file changes: a PEM
// parse costs many RSA verifications.
#pragma once

#include <string>

#include <openssl/evp.h>

namespace zuvsim {

// A parsed key; it stays valid until the process ends.
using PublicKey = EVP_PKEY *;

// The RSA-2048 public key in the PEM file at `path`; null when it is absent, not PEM,
// or not an RSA-2048 key. One stat of the file and, while it is unchanged, no lock and
// no write to memory another thread reads.
PublicKey LoadPublicKey(const std::string &path);

}  // namespace zuvsim
