/*
 * Reads and creates the tool's small key and secret files, and picks a secret out of a file or the
 * environment. LoadPublicKey and SecretOfFile both read through ReadWholeFile and so share its
 * size cap. Errors of the factory library are caught and thrown again as Failure with the same
 * text.
 */
#include "facdata/signers/key_io.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/handle.h"
#include "factory/small_file.h"
#include "facdata/common/output.h"

namespace facdata {
namespace {

constexpr size_t kMaxSmallFileLen = 1 << 16;

// Cuts at the first CR or LF, so "1234\r\n" gives "1234"; spaces stay part of the result, and a
// leading newline gives an empty string.
std::string FirstLine(const std::string &text)
{
    size_t end = text.find_first_of("\r\n");
    return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace

std::string ReadWholeFile(const std::string &path)
{
    try {
        return zuvfactory::ReadSmallFile(path, kMaxSmallFileLen);
    } catch (const zuvfactory::Error &e) {
        throw Failure {e.what()};
    }
}

void WriteNewFile(const std::string &path, const std::string &text, unsigned mode)
{
    // O_EXCL makes the test for an existing file and the creation one step, so two runs cannot
    // both create the path. The umask may clear bits of `mode`.
    zuv::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd.valid()) {
        if (errno == EEXIST) throw Failure {path + " exists already; it is never overwritten"};
        throw Failure {"cannot create " + path + ": " + SystemReason()};
    }
    zuv::UniqueStream file(::fdopen(fd.get(), "wb"));
    if (!file.valid()) throw Failure {"cannot write " + path + ": " + SystemReason()};
    // The stream closes the descriptor from here on.
    (void)fd.release();
    // fwrite may leave bytes in the stream's buffer; the flush makes a full disk show here, where
    // it can still be reported.
    if (std::fwrite(text.data(), 1, text.size(), file.get()) != text.size() || std::fflush(file.get()) != 0) {
        throw Failure {"cannot write " + path + ": " + SystemReason()};
    }
}

std::string LoadPublicKey(const std::string &path)
{
    std::string text = ReadWholeFile(path);
    try {
        return zuvfactory::CheckedPublicPem(text, path);
    } catch (const zuvfactory::Error &e) {
        throw Failure {e.what()};
    }
}

std::string SecretOfFile(const std::string &path, const std::string &what)
{
    std::string secret = FirstLine(ReadWholeFile(path));
    struct stat st {};
    // Mode 0644 is reported as readable by others and 0640 by its group, while 0600 passes
    // silently; a failed stat skips the warning but not the secret.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        std::cerr << "facdata: warning: the " << what << " file " << Escaped(path) << " is readable by "
                  << ((st.st_mode & S_IROTH) != 0 ? "others" : "its group") << " (mode " << mode << ")\n";
    }
    if (secret.empty()) throw Failure {"the " + what + " file " + path + " holds an empty " + what};
    return secret;
}

std::optional<std::string> SecretOfEnvironment(const char *name, const std::string &what)
{
    const char *value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    if (*value == '\0') throw Failure {std::string(name) + " is set to an empty " + what};
    return std::string(value);
}

std::optional<std::string> Passphrase(const std::string &file)
{
    if (!file.empty()) return SecretOfFile(file, "pass phrase");
    return SecretOfEnvironment("FACDATA_PASSPHRASE", "pass phrase");
}

}  // namespace facdata
