// What the token tests share: files of a test folder, a program in PATH, and where
// Debian puts SoftHSM2's module and OpenSSL's engines.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

namespace zuvtest {

// LeakSanitizer's suppressions for runs that open a token: the PKCS#11 engine keeps what
// it allocates for its methods and its view of the token until the process ends, and
// frees only part of it (what it kept is named by the engine's library only once it is
// unloaded, and the key methods it had OpenSSL make for it stay behind). The tool runs the
// engine in its token's signer process, which ends without exit handlers and so without a
// leak check; a program that loads the engine itself and exits needs these. Read with
// whole stacks (fast_unwind_on_malloc=0).
inline constexpr const char *kEngineLeaks =
    "leak:ENGINE_by_id\nleak:ENGINE_load_private_key\nleak:ENGINE_load_public_key\nleak:ENGINE_remove\n"
    "leak:ENGINE_ctrl_cmd_string\nleak:engines-3/pkcs11.so\nleak:EVP_PKEY_meth_new\n";

inline std::string ReadText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    ::chmod(path.c_str(), mode);
}

inline std::map<std::string, std::string> Snapshot(const std::string &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir)) {
        // The agent's record of batch outcomes is no item of the device.
        if (entry.path().filename() == "facdata.batches") continue;
        if (entry.is_regular_file()) files[entry.path().string()] = ReadText(entry.path().string());
    }
    return files;
}

inline std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

inline bool InPath(const std::string &program)
{
    const char *path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (::access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Debian's SoftHSM2 module, where the package puts it.
inline std::string SoftHsmModule()
{
    const char *path = "/usr/lib/softhsm/libsofthsm2.so";
    return ::access(path, R_OK) == 0 ? path : "";
}

// OpenSSL's engine directory, from `ENGINESDIR: "DIR"`.
inline std::string EnginesDir()
{
    std::string text = OpenSSL_version(OPENSSL_ENGINES_DIR);
    size_t open = text.find('"');
    size_t close = text.rfind('"');
    return open == std::string::npos || close <= open ? "" : text.substr(open + 1, close - open - 1);
}

}  // namespace zuvtest
