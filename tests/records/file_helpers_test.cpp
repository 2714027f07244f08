/*
 * Runs IsDirExist, CreateDir, ReadFile and WriteFile mostly on real files under a temporary
 * directory and compares the result, what is left on disk and the exact log lines. The fixture
 * prepares and inspects files with plain system calls, so the functions under test do not judge
 * themselves. WriteFile's sync goes through the fsync defined here, which g_fsyncErrno can make
 * fail; that variable holds for the whole process and has to be back at 0 after use.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/handle.h"
#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace {

// Fault injection for the library's fsync: nonzero makes it fail with that errno.
int g_fsyncErrno = 0;

}  // namespace

// Defined with C linkage in the test program, so it takes the place of the C library's function.
// Calling fsync by name for the real work would recurse; the raw system call does not, and it sets
// errno itself on failure.
extern "C" int fsync(int fd)
{
    if (g_fsyncErrno != 0) {
        errno = g_fsyncErrno;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

namespace zuvtest {
namespace {

using Lines = std::vector<std::string>;

const std::string kE = "E ZuvAvuzaraZezudo: ";

class FileHelpersTest : public DeviceTest {
protected:
    std::string Path(const std::string &name) const { return dir_.Path(name); }

    // Returns void because the ASSERT macros need that; a failure ends only this helper, not the
    // test that called it. mode counts only when the file is created, and is reduced by the umask.
    void Put(const std::string &name, const std::string &content, mode_t mode = 0644) const
    {
        zuv::UniqueFd fd(open(Path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(write(fd.get(), content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }

    // The text "(missing)" keeps a file that cannot be opened apart from an empty one. Zero bytes
    // survive, since the count from read sets the length appended.
    std::string Content(const std::string &name) const
    {
        std::string text;
        zuv::UniqueFd fd(open(Path(name).c_str(), O_RDONLY));
        if (!fd.valid()) return "(missing)";
        char chunk[256];
        for (ssize_t n; (n = read(fd.get(), chunk, sizeof(chunk))) > 0;) text.append(chunk, static_cast<size_t>(n));
        return text;
    }

    mode_t ModeOf(const std::string &name) const
    {
        struct stat st {};
        return stat(Path(name).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    TempDir dir_ {"zuvfiles"};
};

// A file-creation mask while it lives.
class Umask {
public:
    // umask returns the mask it replaces, and the destructor puts that one back even when an
    // ASSERT leaves the test early.
    explicit Umask(mode_t mask) : old_(umask(mask)) {}
    ~Umask() { umask(old_); }

private:
    mode_t old_;
};

TEST_F(FileHelpersTest, IsDirExist)
{
    Put("file", "x");
    EXPECT_EQ(IsDirExist(dir_.path().c_str()), 1);
    EXPECT_EQ(IsDirExist(Path("file").c_str()), 0);
    EXPECT_EQ(IsDirExist(Path("missing").c_str()), 0);
    EXPECT_EQ(logs_.Lines(), Lines {});
    EXPECT_EQ(IsDirExist(nullptr), 0);
    EXPECT_EQ(logs_.Lines(), Lines {kE + "IsDirExist: path is NULL"});
}

// S_IFDIR is 0040000, and S_IFSOCK (0140000) and S_IFBLK (0060000) contain that bit, so testing
// st_mode & S_IFDIR would take both for directories; the whole type field has to be compared.
// CreateDir must likewise fail on these names and not report them as already there.
TEST_F(FileHelpersTest, SocketsAndDevicesAreNotDirectories)
{
    // A socket's and a block device's file types share the directory's bit.
    zuv::UniqueFd sock(socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(sock.valid());
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = Path("sock");
    ASSERT_LT(sockPath.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, sockPath.c_str());
    ASSERT_EQ(bind(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)), 0);
    std::vector<std::string> paths = {sockPath, "/dev/null"};
    // A block device of our own where we may make one, else the loop device when there is one.
    if (mknod(Path("blk").c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0) {
        paths.push_back(Path("blk"));
    } else if (struct stat st {}; stat("/dev/loop0", &st) == 0 && S_ISBLK(st.st_mode)) {
        paths.push_back("/dev/loop0");
    } else {
        std::printf("note: no block device here; the socket and /dev/null are the cases\n");
    }
    for (const std::string &path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(IsDirExist(path.c_str()), 0);
        EXPECT_EQ(CreateDir(path.c_str()), -1);
        EXPECT_EQ(logs_.Lines(), Lines {kE + "CreateDir: create " + path + " failed! errorinfo: File exists"});
    }
}

TEST_F(FileHelpersTest, CreateDirMakesTheLastComponentWithMode0750)
{
    // Under a mask of 077 mkdir turns 0750 into 0700, so the expected mode is reached only if
    // CreateDir gets round the mask.
    Umask mask(077);
    EXPECT_EQ(CreateDir(Path("new").c_str()), 0);
    EXPECT_EQ(ModeOf("new"), 0750u);
    // Success is logged at level E too, so the level does not tell whether CreateDir failed.
    EXPECT_EQ(logs_.Lines(), Lines {kE + "create dir (" + Path("new") + ") ok"});
}

TEST_F(FileHelpersTest, CreateDirLeavesAnExistingDirectoryAsItIs)
{
    ASSERT_EQ(mkdir(Path("old").c_str(), 0700), 0);
    EXPECT_EQ(CreateDir(Path("old").c_str()), 0);
    EXPECT_EQ(ModeOf("old"), 0700u);
    EXPECT_EQ(logs_.Lines(), Lines {});
}

TEST_F(FileHelpersTest, CreateDirFailures)
{
    Put("file", "x");
    EXPECT_EQ(CreateDir(nullptr), -1);
    // Parents are not created: a is missing, so the call fails, and a is still missing afterwards.
    EXPECT_EQ(CreateDir(Path("a/b").c_str()), -1);
    EXPECT_EQ(CreateDir(Path("file").c_str()), -1);
    EXPECT_EQ(IsDirExist(Path("a").c_str()), 0);
    EXPECT_EQ(logs_.Lines(),
              (Lines {
                  kE + "CreateDir: dir is null",
                  kE + "CreateDir: create " + Path("a/b") + " failed! errorinfo: No such file or directory",
                  kE + "CreateDir: create " + Path("file") + " failed! errorinfo: File exists",
              }));
}

TEST_F(FileHelpersTest, ReadFileHandsOutTheContentAndAZero)
{
    Put("five", std::string("ab\0de", 5));
    uint32_t len = 0;
    char *content = ReadFile(Path("five").c_str(), &len);
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(len, 5u);
    // Six bytes are compared although len is 5, because ReadFile adds a zero that len does not
    // count. The explicit lengths keep the zero inside the data from ending the strings. The
    // caller owns the buffer and releases it with free.
    EXPECT_EQ(std::string(content, 6), std::string("ab\0de\0", 6));
    std::free(content);
    EXPECT_EQ(logs_.Lines(), Lines {});
}

TEST_F(FileHelpersTest, ReadFileFailures)
{
    Put("empty", "");
    // Sparse: 4 GiB cannot be reported through the 32-bit length.
    {
        zuv::UniqueFd fd(open(Path("huge").c_str(), O_WRONLY | O_CREAT, 0600));
        ASSERT_TRUE(fd.valid());
        // 2^32 cut to 32 bits would be 0, yet the log must show the full size, so it has to be
        // judged before it is narrowed.
        ASSERT_EQ(ftruncate(fd.get(), 0x100000000LL), 0);
    }
    // Taken after the files are made, since new entries can change a directory's size and that
    // size stands in the expected line. A directory can be opened for reading; it is the read that
    // fails.
    struct stat dirStat {};
    ASSERT_EQ(stat(dir_.path().c_str(), &dirStat), 0);

    // A marker: the failures below must leave it alone.
    uint32_t len = 77;
    EXPECT_EQ(ReadFile(nullptr, &len), nullptr);
    EXPECT_EQ(ReadFile(Path("empty").c_str(), nullptr), nullptr);
    EXPECT_EQ(ReadFile(Path("missing").c_str(), &len), nullptr);
    EXPECT_EQ(ReadFile(Path("empty").c_str(), &len), nullptr);
    EXPECT_EQ(ReadFile(Path("huge").c_str(), &len), nullptr);
    EXPECT_EQ(ReadFile(dir_.path().c_str(), &len), nullptr);
    EXPECT_EQ(len, 77u);
    EXPECT_EQ(logs_.Lines(),
              (Lines {
                  kE + "ReadFile: invalid parameter",
                  kE + "ReadFile: invalid parameter",
                  kE + "ReadFile: open fail errno 2",
                  kE + "ReadFile: bad file size value 0",
                  kE + "ReadFile: bad file size value 4294967296",
                  kE + "ReadFile: read " + dir_.path() + " fail, ret = -1, size = " + std::to_string(dirStat.st_size),
              }));
}

TEST_F(FileHelpersTest, WriteFileReplacesTheContent)
{
    // Longer than the new data, so a missing truncation would leave some x behind.
    Put("old", std::string(100, 'x'), 0640);
    const uint8_t data[] = {'a', 0, 'c'};
    EXPECT_EQ(WriteFile(Path("old").c_str(), data, 3), 0);
    EXPECT_EQ(Content("old"), std::string("a\0c", 3));
    EXPECT_EQ(ModeOf("old"), 0640u);  // an existing file keeps its permissions
    {
        // With this mask a creation mode of 0666 would show as 0644, so the 0600 below is
        // WriteFile's own choice.
        Umask mask(022);
        EXPECT_EQ(WriteFile(Path("new").c_str(), data, 2), 0);
    }
    EXPECT_EQ(Content("new"), std::string("a\0", 2));
    EXPECT_EQ(ModeOf("new"), 0600u);
    EXPECT_EQ(logs_.Lines(), Lines {});
}

TEST_F(FileHelpersTest, WriteFileFailures)
{
    const uint8_t data[] = {'a', 'b', 'c'};
    EXPECT_EQ(WriteFile(nullptr, data, 3), -1);
    EXPECT_EQ(WriteFile(Path("f").c_str(), nullptr, 3), -1);
    EXPECT_EQ(WriteFile(Path("f").c_str(), data, 0), -1);
    // Bad arguments are refused before the open, which would have created the file.
    EXPECT_EQ(Content("f"), "(missing)");
    EXPECT_EQ(WriteFile(Path("no/f").c_str(), data, 3), -1);
    EXPECT_EQ(logs_.Lines(), (Lines {
                                 kE + "WriteFile: invalid params, len 3",
                                 kE + "WriteFile: invalid params, len 3",
                                 kE + "WriteFile: invalid params, len 0",
                                 kE + "WriteFile: open " + Path("no/f") + " fail, errno 2",
                             }));
}

TEST_F(FileHelpersTest, WriteFileToFilesThatCannotBeSyncedSucceeds)
{
    const uint8_t data[] = {'a', 'b', 'c'};
    // fsync gives EINVAL for this device and for the pipe below, which WriteFile must not report
    // as a failure.
    EXPECT_EQ(WriteFile("/dev/null", data, 3), 0);

    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    // Opened first, because a write-only open of a fifo normally waits for a reader. O_NONBLOCK
    // lets this end open while there is no writer yet.
    zuv::UniqueFd reader(open(Path("fifo").c_str(), O_RDONLY | O_NONBLOCK));
    ASSERT_TRUE(reader.valid());
    EXPECT_EQ(WriteFile(Path("fifo").c_str(), data, 3), 0);
    char got[4] = {};
    EXPECT_EQ(read(reader.get(), got, sizeof(got)), 3);
    EXPECT_STREQ(got, "abc");
    EXPECT_EQ(logs_.Lines(), Lines {});
}

TEST_F(FileHelpersTest, WriteFileReportsASyncThatMayHaveLostData)
{
    const uint8_t data[] = {'a', 'b', 'c'};
    struct Case {
        int error;
        int32_t result;
    };
    // EINVAL and EROFS: the file cannot be synced at all; anything else may mean lost data.
    const Case cases[] = {{EIO, -1}, {ENOSPC, -1}, {EDQUOT, -1}, {EINVAL, 0}, {EROFS, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.error);
        g_fsyncErrno = c.error;
        EXPECT_EQ(WriteFile(Path("f").c_str(), data, 3), c.result);
        g_fsyncErrno = 0;
        // The new data is in the file even when -1 was returned, so a failed WriteFile does not
        // mean that the old content is intact.
        EXPECT_EQ(Content("f"), "abc");
        EXPECT_EQ(logs_.Lines(),
                  c.result == 0 ? Lines {} : Lines {kE + "WriteFile: fsync fail, errno " + std::to_string(c.error)});
    }
}

}  // namespace
}  // namespace zuvtest
