// Which copy of the library a program of the tool has loaded.
#pragma once

#include <string>

namespace facdata {

// The library's version, from the file name of the copy that was loaded
// ("libzuvevuzevirerer_shared.so.1.0.0" gives "1.0.0").
std::string LibraryVersion();

}  // namespace facdata
