// The three kinds of signing key: a PEM file, a key in a PKCS#11 token, and an external
// signing helper. Each stands behind zuvfactory::Signer; OpenSigner picks one from the
// key options.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "factory/signer.h"

namespace facdata {

// --token-timeout: how long each of a token's operations may take, in seconds. A line's
// token answers in milliseconds; a server that is stopped or cut off answers never.
inline constexpr int kMinTokenTimeout = 1;
inline constexpr int kMaxTokenTimeout = 3600;
inline constexpr int kDefaultTokenTimeout = 10;

struct KeyOptions {
    std::string key;                             // a PEM file, a "pkcs11:" URI, or the helper's public key file
    std::string passphraseFile;                  // PEM files
    std::string pinFile;                         // tokens
    std::string pkcs11Module;                    // tokens
    std::string signingHelper;                   // the helper's program
    std::vector<std::string> signingHelperArgs;  // its first arguments
    int signingHelperTimeout = 60;               // seconds
    int tokenTimeout = kDefaultTokenTimeout;     // seconds
};

enum class KeyUse {
    kSign,       // the private key signs
    kPublicOnly  // only the public half is needed (getpub): a token needs no PIN then
};

// The signer that `options` name. Every signer may be called from several threads.
std::unique_ptr<zuvfactory::Signer> OpenSigner(const KeyOptions &options, KeyUse use = KeyUse::kSign);

bool IsPkcs11Uri(const std::string &key);

// Where a token's PIN and module come from, and how long the token may take.
struct TokenOptions {
    std::string uri;
    std::optional<std::string> pin;             // nothing: the token is opened without logging in
    std::string module;                         // empty: the system's configured modules
    int timeoutSeconds = kDefaultTokenTimeout;  // for each operation: the key's opening, its login, a signature
    // The facdata program, which serves as the token's signer: empty, this program. A
    // program that links the signers without facdata's main (a test, a benchmark) names it.
    std::string signerProgram;
};

// A key in a PKCS#11 token, through OpenSSL's PKCS#11 engine; the private key stays in
// the token. Every call into the token is made by a signer process of the key's own (the
// facdata program again, its PIN given on a socket, never in its arguments or
// environment), one after another; the signatures that several threads ask for at once
// wait in turn, the next sent while one is made. Each of the token's operations is
// bounded by `timeoutSeconds`: one that outlasts it kills the process, and fails with "the
// token did not answer within N s". A failed or unanswered signature ends the process
// too, and every later call of the key fails (TokenSignFailed): a key opened anew reaches
// the token through a new process, a new module and, behind a p11-kit server, a new
// connection.
//
// A token that fails to open for a transient reason (its slots not yet enumerated, the
// token not yet seen, a server in front of it refusing connections or not answering) is
// tried again, each time with a new process, up to kTokenOpenTries times within
// kTokenOpenWindow, each wait a jittered doubling of the last, a warning on standard
// error before each; a refused PIN or a missing key fails at once.
inline constexpr int kTokenOpenTries = 8;
inline constexpr std::chrono::milliseconds kTokenOpenWindow {5000};
inline constexpr std::chrono::milliseconds kTokenOpenFirstBackoff {100};
inline constexpr std::chrono::milliseconds kTokenOpenMaxBackoff {1600};
std::unique_ptr<zuvfactory::Signer> OpenTokenSigner(const TokenOptions &options, KeyUse use);
// How many times this process tried a token's open again, over all its opens.
uint64_t TokenOpenRetries();

inline constexpr int kMinHelperTimeout = 1;
inline constexpr int kMaxHelperTimeout = 3600;

struct HelperOptions {
    std::string program;
    std::vector<std::string> args;  // given before ALGORITHM and PUBKEY_FILE
    std::string publicKeyFile;
    int timeoutSeconds = 60;  // kMinHelperTimeout to kMaxHelperTimeout
};

// A signing helper: run as `program ARGS... ALGORITHM PUBKEY_FILE`, without a shell, once
// a signature, with the bytes to sign on its standard input and the 256-byte signature on
// its standard output. It runs in a process group of its own, which is killed when it
// ends or outlasts the timeout; its output is read up to one byte past a signature's
// length and until it ends. Each signature is checked against the public key of
// `publicKeyFile` before it is handed out.
std::unique_ptr<zuvfactory::Signer> OpenHelperSigner(const HelperOptions &options);

// Whether `signature` is a valid RSA SHA-256 signature of `message` (PSS: MGF1 SHA-256,
// salt `pssSaltLen`) under the public key `publicPem`.
bool SignatureValid(const std::string &publicPem, zuvfactory::ByteView message, zuvfactory::Padding padding,
                    int pssSaltLen, zuvfactory::ByteView signature);
// Whether the public key `publicPem` opens the private-key block `block` to `message`.
bool BlockOpensTo(const std::string &publicPem, zuvfactory::ByteView block, zuvfactory::ByteView message);

}  // namespace facdata
