// Logged file-system helpers: directory test and creation, whole-file read and replace.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/ownership.h"
#include "common/log.h"
#include "zuvevuzevirerer_shared.h"

using namespace zuv;

namespace {

constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0600;

bool IsDirectory(const char *path)
{
    struct stat st {};
    // The file type, not the S_IFDIR bit alone: sockets and block devices have it too.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

extern "C" {

int32_t IsDirExist(const char *path)
{
    if (path == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: path is NULL\n", "IsDirExist");
        return 0;
    }
    return IsDirectory(path) ? 1 : 0;
}

int32_t CreateDir(const char *dir)
{
    if (dir == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: dir is null\n", "CreateDir");
        return -1;
    }
    if (IsDirectory(dir)) return 0;
    if (mkdir(dir, kDirMode) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: create %{public}s failed! errorinfo: %{public}s\n", "CreateDir", dir,
                 strerror(errno));
        return -1;
    }
    // The creation mask may have removed bits of the mode.
    if (chmod(dir, kDirMode) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: chmod %{public}s failed! errorinfo:%{public}s\n", "CreateDir", dir,
                 strerror(errno));
        return -1;
    }
    ZUV_LOGE(kTagChipset, "create dir (%{public}s) ok\n", dir);
    return 0;
}

char *ReadFile(const char *path, uint32_t *len)
{
    if (path == nullptr || len == nullptr) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid parameter\n", "ReadFile");
        return nullptr;
    }
    UniqueFd fd(open(path, O_RDONLY));
    if (fd.get() < 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: open fail errno %{public}d\n", "ReadFile", errno);
        return nullptr;
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: fstat fail errno %{public}d\n", "ReadFile", errno);
        return nullptr;
    }
    // The size is reported in 32 bits: a larger file cannot be handed out.
    auto size = static_cast<ssize_t>(st.st_size);
    if (size <= 0 || static_cast<uint64_t>(size) > UINT32_MAX) {
        ZUV_LOGE(kTagChipset, "%{public}s: bad file size value %{public}zd\n", "ReadFile", size);
        return nullptr;
    }
    MallocPtr<char> content(static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1)));
    if (!content) {
        ZUV_LOGE(kTagChipset, "%{public}s: buffer malloc fail\n", "ReadFile");
        return nullptr;
    }
    std::memset(content.get(), 0, static_cast<size_t>(size) + 1);
    ssize_t got = read(fd.get(), content.get(), static_cast<size_t>(size));
    if (got != size) {
        ZUV_LOGE(kTagChipset, "%{public}s: read %{public}s fail, ret = %{public}zd, size = %{public}zd\n", "ReadFile",
                 path, got, size);
        return nullptr;
    }
    *len = static_cast<uint32_t>(size);
    return content.release();
}

int32_t WriteFile(const char *path, const uint8_t *data, uint32_t len)
{
    if (path == nullptr || data == nullptr || len == 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: invalid params, len %{public}u\n", "WriteFile", len);
        return -1;
    }
    UniqueFd fd(open(path, O_WRONLY | O_CREAT | O_TRUNC, kFileMode));
    if (fd.get() < 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: open %{public}s fail, errno %{public}d\n", "WriteFile", path, errno);
        return -1;
    }
    ssize_t nByte = write(fd.get(), data, len);
    if (nByte < 0) {
        ZUV_LOGE(kTagChipset, "%{public}s: write fail, nByte %{public}zd\n", "WriteFile", nByte);
        return -1;
    }
    if (static_cast<size_t>(nByte) != len) {
        ZUV_LOGE(kTagChipset, "%{public}s: write fail, nByte %{public}zd, len %{public}u\n", "WriteFile", nByte, len);
        return -1;
    }
    // Written is only what reached the disk. EINVAL and EROFS say the file cannot be
    // synced at all (a FIFO, /dev/null, a character device): nothing is lost there.
    if (fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS) {
        ZUV_LOGE(kTagChipset, "%{public}s: fsync fail, errno %{public}d\n", "WriteFile", errno);
        return -1;
    }
    return 0;
}

}  // extern "C"
