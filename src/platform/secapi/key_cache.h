// The device's public key, parsed once and again only when its file changes: a PEM
// parse costs many RSA verifications.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>

namespace zuvsim {

using PublicKey = std::shared_ptr<EVP_PKEY>;

// The RSA-2048 public key in the PEM file at `path`; null when it is absent, not PEM,
// or not an RSA-2048 key.
PublicKey LoadPublicKey(const std::string &path);

}  // namespace zuvsim
