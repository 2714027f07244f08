/*
 * Reads a file in 4096-byte chunks into a string, throwing Error instead of returning partial text
 * when it cannot be opened or read or passes the caller's limit.
 */
#include "factory/small_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/handle.h"
#include "factory/signer.h"

namespace zuvfactory {

std::string ReadSmallFile(const std::string &path, size_t maxLen)
{
    zuv::UniqueStream file(std::fopen(path.c_str(), "rbe"));
    if (!file.valid()) throw Error("cannot read " + path + ": " + std::strerror(errno));
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof(buf), file.get())) > 0) {
        text.append(buf, n);
        // Checked after each chunk, so an endless file stops early; exactly maxLen bytes still
        // pass.
        if (text.size() > maxLen) throw Error(path + " is larger than " + std::to_string(maxLen) + " bytes");
    }
    if (std::ferror(file.get())) throw Error("cannot read " + path + ": " + std::strerror(errno));
    return text;
}

}  // namespace zuvfactory
