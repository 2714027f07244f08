// Preloaded into a facdata run by the tests: records the order of its syncs, renames and
// unlinks, and can make one rename go wrong as a disk or a library might.
//
// FACDATA_SHIM_LOG=FILE      appends one line a call: "fsync\tPATH", "fdatasync\tPATH",
//                            "rename\tFROM\tTO", "unlink\tPATH". Paths are absolute, with
//                            their folder resolved; descriptors (of the file, or the folder
//                            of an *at call) are resolved through /proc/self/fd.
// FACDATA_SHIM_RENAME=MODE:SUFFIX
//                            the first rename onto a path ending in "/SUFFIX" is
//                            "lose": reported done but dropped, its new file removed;
//                            "garble": done with the last byte of the new file flipped.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kPathMax = PATH_MAX * 2 + 8 };

static pthread_mutex_t g_once = PTHREAD_MUTEX_INITIALIZER;
static int g_renameDone;

// The next definitions of the wrapped calls, found once when the shim is loaded, before
// the program starts any thread. ISO C does not convert an object pointer to a function
// pointer, so the address is copied.
static int (*g_fsync)(int);
static int (*g_fdatasync)(int);
static int (*g_rename)(const char *, const char *);
static int (*g_renameat)(int, const char *, int, const char *);
static int (*g_renameat2)(int, const char *, int, const char *, unsigned int);
static int (*g_unlink)(const char *);
static int (*g_unlinkat)(int, const char *, int);

#define FIND(real, name)                       \
    do {                                       \
        void *found = dlsym(RTLD_NEXT, name);  \
        memcpy(&(real), &found, sizeof(real)); \
    } while (0)

// Also called by a wrapper that runs before the constructors, on the loader's one thread.
__attribute__((constructor)) static void FindNext(void)
{
    FIND(g_fsync, "fsync");
    FIND(g_fdatasync, "fdatasync");
    FIND(g_rename, "rename");
    FIND(g_renameat, "renameat");
    FIND(g_renameat2, "renameat2");
    FIND(g_unlink, "unlink");
    FIND(g_unlinkat, "unlinkat");
}

// The path of a descriptor; false when /proc cannot tell.
static int FdPath(int fd, char *out, size_t size)
{
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    if (n < 0) return 0;
    out[n] = '\0';
    return 1;
}

// `path` taken relative to `dirfd`, made absolute with its folder's symbolic links resolved.
static void Resolve(int dirfd, const char *path, char *out, size_t size)
{
    char joined[kPathMax];
    char base[PATH_MAX];
    if (path[0] == '/') {
        snprintf(joined, sizeof(joined), "%s", path);
    } else if (dirfd == AT_FDCWD ? getcwd(base, sizeof(base)) != NULL : FdPath(dirfd, base, sizeof(base))) {
        snprintf(joined, sizeof(joined), "%s/%s", base, path);
    } else {
        snprintf(joined, sizeof(joined), "?%d/%s", dirfd, path);
    }
    char *slash = strrchr(joined, '/');
    char folder[PATH_MAX];
    if (slash != NULL && slash != joined) {
        *slash = '\0';
        if (realpath(joined, folder) != NULL) {
            snprintf(out, size, "%s/%s", folder, slash + 1);
            return;
        }
        *slash = '/';
    }
    snprintf(out, size, "%s", joined);
}

static void Log(const char *call, const char *first, const char *second)
{
    const char *file = getenv("FACDATA_SHIM_LOG");
    if (file == NULL || *file == '\0') return;
    char line[kPathMax * 2 + 32];
    int len = second != NULL ? snprintf(line, sizeof(line), "%s\t%s\t%s\n", call, first, second)
                             : snprintf(line, sizeof(line), "%s\t%s\n", call, first);
    if (len <= 0 || (size_t)len >= sizeof(line)) return;
    int saved = errno;
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // One write a line: lines of several threads never mix.
        ssize_t n = write(fd, line, (size_t)len);
        (void)n;
        close(fd);
    }
    errno = saved;
}

static void LogFd(const char *call, int fd)
{
    char path[PATH_MAX];
    if (!FdPath(fd, path, sizeof(path))) snprintf(path, sizeof(path), "?fd%d", fd);
    Log(call, path, NULL);
}

// The mode the first rename onto `to` is given: 0 none, 'l' lose, 'g' garble.
static int Interference(const char *to)
{
    const char *spec = getenv("FACDATA_SHIM_RENAME");
    if (spec == NULL) return 0;
    const char *colon = strchr(spec, ':');
    if (colon == NULL) return 0;
    size_t toLen = strlen(to);
    size_t suffixLen = strlen(colon + 1);
    if (suffixLen == 0 || toLen <= suffixLen || to[toLen - suffixLen - 1] != '/' ||
        strcmp(to + toLen - suffixLen, colon + 1) != 0) {
        return 0;
    }
    int mode = strncmp(spec, "lose:", 5) == 0 ? 'l' : strncmp(spec, "garble:", 7) == 0 ? 'g' : 0;
    pthread_mutex_lock(&g_once);
    if (g_renameDone) mode = 0;
    if (mode != 0) g_renameDone = 1;
    pthread_mutex_unlock(&g_once);
    return mode;
}

static void FlipLastByte(const char *path)
{
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    unsigned char byte = 0;
    if (fstat(fd, &st) == 0 && st.st_size > 0 && pread(fd, &byte, 1, st.st_size - 1) == 1) {
        byte ^= 0xFF;
        ssize_t n = pwrite(fd, &byte, 1, st.st_size - 1);
        (void)n;
    }
    close(fd);
}

// Logs a rename and applies any interference; returns 1 when the rename is to be dropped.
static int BeforeRename(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
    char from[kPathMax];
    char to[kPathMax];
    Resolve(olddirfd, oldpath, from, sizeof(from));
    Resolve(newdirfd, newpath, to, sizeof(to));
    Log("rename", from, to);
    switch (Interference(to)) {
        case 'l': unlink(from); return 1;
        case 'g': FlipLastByte(from); return 0;
        default: return 0;
    }
}

int fsync(int fd)
{
    if (g_fsync == NULL) FindNext();
    LogFd("fsync", fd);
    return g_fsync(fd);
}

int fdatasync(int fd)
{
    if (g_fdatasync == NULL) FindNext();
    LogFd("fdatasync", fd);
    return g_fdatasync(fd);
}

int rename(const char *oldpath, const char *newpath)
{
    if (g_rename == NULL) FindNext();
    if (BeforeRename(AT_FDCWD, oldpath, AT_FDCWD, newpath)) return 0;
    return g_rename(oldpath, newpath);
}

int renameat(int olddirfd, const char *oldpath, int newdirfd, const char *newpath)
{
    if (g_renameat == NULL) FindNext();
    if (BeforeRename(olddirfd, oldpath, newdirfd, newpath)) return 0;
    return g_renameat(olddirfd, oldpath, newdirfd, newpath);
}

int renameat2(int olddirfd, const char *oldpath, int newdirfd, const char *newpath, unsigned int flags)
{
    if (g_renameat2 == NULL) FindNext();
    if (BeforeRename(olddirfd, oldpath, newdirfd, newpath)) return 0;
    return g_renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
}

int unlink(const char *path)
{
    if (g_unlink == NULL) FindNext();
    char resolved[kPathMax];
    Resolve(AT_FDCWD, path, resolved, sizeof(resolved));
    Log("unlink", resolved, NULL);
    return g_unlink(path);
}

int unlinkat(int dirfd, const char *path, int flags)
{
    if (g_unlinkat == NULL) FindNext();
    char resolved[kPathMax];
    Resolve(dirfd, path, resolved, sizeof(resolved));
    Log("unlink", resolved, NULL);
    return g_unlinkat(dirfd, path, flags);
}
