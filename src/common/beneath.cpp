#include "common/beneath.h"

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/handle.h"

namespace zuv {
namespace {

// The components of a relative path; nothing when one is empty, "." or "..".
std::optional<std::vector<std::string>> Components(std::string_view relative)
{
    std::vector<std::string> parts;
    while (true) {
        size_t slash = relative.find('/');
        std::string_view part = relative.substr(0, slash);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        parts.emplace_back(part);
        if (slash == std::string_view::npos) return parts;
        relative.remove_prefix(slash + 1);
    }
}

int Openat2(int root, const std::string &path, int flags, unsigned mode)
{
#ifdef SYS_openat2
    static std::atomic<bool> missing {false};
    if (!missing) {
        open_how how {};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = (flags & O_CREAT) != 0 ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof(how));
        if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
        missing = true;
    }
#endif
    errno = ENOSYS;
    return -1;
}

// The walk that stands in for openat2: one openat a component, none following a link.
int OpenByWalk(int root, std::string_view relative, int flags, unsigned mode)
{
    auto parts = Components(relative);
    if (!parts) {
        errno = EXDEV;
        return -1;
    }
    UniqueFd held(-1);
    int at = root;
    for (size_t i = 0; i + 1 < parts->size(); ++i) {
        int next = ::openat(at, (*parts)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // A link to a folder fails as "not a directory": said as the link it is.
            struct stat st {};
            if (errno == ENOTDIR && ::fstatat(at, (*parts)[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode)) {
                errno = ELOOP;
            }
            return -1;
        }
        held = UniqueFd(next);
        at = next;
    }
    return ::openat(at, parts->back().c_str(), flags, mode);
}

}  // namespace

int OpenBeneath(int root, std::string_view relative, int flags, unsigned mode, bool walk)
{
    flags |= O_CLOEXEC | O_NOFOLLOW;
    if (!walk) {
        int fd = Openat2(root, std::string(relative), flags, mode);
        if (fd >= 0 || errno != ENOSYS) return fd;
    }
    return OpenByWalk(root, relative, flags, mode);
}

}  // namespace zuv
