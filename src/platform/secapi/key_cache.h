// The device's public key, parsed once and again only when its file changes: a PEM
// parse costs many RSA verifications.
#pragma once

#include <string_view>

#include <openssl/evp.h>

namespace zuvsim {

// A parsed key; it stays valid until the process ends.
using PublicKey = EVP_PKEY *;

// The RSA-2048 public key in the device's PEM file `relative`, opened beneath the device
// folder and never through a link; null when it is absent, not PEM, or not an RSA-2048
// key. One stat of the file and, while it is unchanged, no open, no parse and no write to
// memory another thread reads.
PublicKey LoadPublicKey(std::string_view relative);

}  // namespace zuvsim
