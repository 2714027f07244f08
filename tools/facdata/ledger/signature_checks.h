// The ledger's checks of its signatures: a key parsed once, and for each thread that
// checks with it a verify context set up once, which then takes one signed string's
// SHA-256 (the ledger computes it for the entry's digest anyway) per signature.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>

#include "facdata/common/bytes.h"
#include "factory/signer.h"

namespace facdata::ledger {

inline constexpr size_t kDigestLen = 32;

// A public key as the ledger checks with it: parsed once, shared by every thread (the
// key is only read after).
class PreparedKey {
public:
    // The key of `pem`, parsed once for the process while it stays among the last few
    // asked for; Failure when it is no PEM public key.
    static std::shared_ptr<const PreparedKey> Of(const std::string &pem);

    // SHA-256 of the key's DER, hex.
    const std::string &Fingerprint() const { return fingerprint_; }

    struct Parsed;
    explicit PreparedKey(const std::string &pem);
    ~PreparedKey();
    PreparedKey(const PreparedKey &) = delete;
    PreparedKey &operator=(const PreparedKey &) = delete;

private:
    friend class KeyChecker;
    std::unique_ptr<Parsed> parsed_;
    std::string fingerprint_;
};

// One thread's contexts for one key, a PSS one and a PKCS#1 v1.5 one, each set up on its
// first use; not for two threads at once.
class KeyChecker {
public:
    explicit KeyChecker(std::shared_ptr<const PreparedKey> key);
    ~KeyChecker();
    KeyChecker(KeyChecker &&) noexcept;
    KeyChecker &operator=(KeyChecker &&) noexcept;

    const PreparedKey &Key() const { return *key_; }
    // Whether `signature` is the key's over the string whose SHA-256 is `digest`: PSS with
    // MGF1-SHA-256 and the records' salt length, or PKCS#1 v1.5 over SHA-256's DigestInfo.
    bool Valid(zuvfactory::Padding padding, std::span<const uint8_t, kDigestLen> digest,
               zuvfactory::ByteView signature);

private:
    struct Contexts;
    std::shared_ptr<const PreparedKey> key_;
    std::unique_ptr<Contexts> contexts_;
};

// The checkers of one thread, one a key, kept while their keys are asked for.
class KeyCheckers {
public:
    KeyChecker &For(const std::shared_ptr<const PreparedKey> &key);

private:
    std::map<const PreparedKey *, KeyChecker> checkers_;
};

// The calling thread's checkers, for checks that come one at a time (an append's).
KeyCheckers &ThreadKeyCheckers();

}  // namespace facdata::ledger
