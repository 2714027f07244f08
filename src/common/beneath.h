// Opening a file beneath a folder without following any link: whoever can write the folder
// can plant links in it, and none may lead a caller outside. Shared by the simulated
// services and the factory tool; the library does not use it.
#pragma once

#include <string_view>

namespace zuv {

// Opens `relative` beneath the folder `root` without following any link: openat2 confined
// beneath `root` (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it, else,
// or when `walk` asks for it, one openat a component with O_NOFOLLOW. -1 with errno set on
// failure: ELOOP for a link on the way, EXDEV for a path that leaves `root`.
int OpenBeneath(int root, std::string_view relative, int flags, unsigned mode = 0, bool walk = false);

}  // namespace zuv
