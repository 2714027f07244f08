// Small files a factory reads whole and writes once: keys, pass phrases, PINs, command
// texts.
#pragma once

#include <cstddef>
#include <string>

namespace zuvfactory {

// The whole of the file at `path`, at most `maxLen` bytes. Error names the file and the
// system's reason when it cannot be read, and says so when it holds more than `maxLen`.
std::string ReadSmallFile(const std::string &path, size_t maxLen);

}  // namespace zuvfactory
