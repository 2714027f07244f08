// First: the handle header needs no other header before it.
#include "common/handle.h"

#include <cerrno>
#include <cstdio>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// F_GETFD only reads the descriptor's flags, so the probe changes nothing. errno is consulted only
// after fcntl has failed, and only EBADF counts as closed.
bool IsOpen(int fd)
{
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

TEST(OwnershipTest, HandlesAreClosedOnceWhenTheirScopeEnds)
{
    int fd = -1;
    {
        zuv::UniqueFd owned(open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(owned.valid());
        // The number is copied out because the owner is gone by the time of the check. Nothing is
        // opened in between: the kernel hands out the lowest free number, so a reused one would
        // read as still open.
        fd = owned.get();
        EXPECT_TRUE(IsOpen(fd));
    }
    EXPECT_FALSE(IsOpen(fd));

    int streamFd = -1;
    {
        zuv::UniqueStream stream(std::fopen("/dev/null", "r"));
        ASSERT_TRUE(stream.valid());
        streamFd = fileno(stream.get());
    }
    EXPECT_FALSE(IsOpen(streamFd));

    int pipeFd = -1;
    {
        zuv::UniquePipe pipe(popen("true", "r"));
        ASSERT_TRUE(pipe.valid());
        pipeFd = fileno(pipe.get());
    }
    EXPECT_FALSE(IsOpen(pipeFd));

    // A directory stream closes the descriptor it was opened on.
    int dirFd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    {
        zuv::UniqueDir dir(fdopendir(dirFd));
        ASSERT_TRUE(dir.valid());
        EXPECT_NE(readdir(dir.get()), nullptr);
    }
    EXPECT_FALSE(IsOpen(dirFd));
}

TEST(OwnershipTest, ResetClosesAtOnceAndMovesCarryTheDuty)
{
    zuv::UniqueFd first(open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(first.valid());
    // Taken before the move, since `first` gives the descriptor up. Comparing numbers then shows
    // that `second` holds the same descriptor and not a duplicate.
    const int fd = first.get();
    zuv::UniqueFd second = std::move(first);
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), fd);
    second.reset();
    EXPECT_FALSE(second.valid());
    EXPECT_FALSE(IsOpen(fd));
    second.reset();  // nothing left to close
    EXPECT_FALSE(second.valid());
}

// open reports failure as -1 and fopen as null; each handle must count its own form as empty.
TEST(OwnershipTest, AFailedOpenOwnsNothing)
{
    zuv::UniqueFd fd(open("/nonexistent/file", O_RDONLY));
    EXPECT_FALSE(fd.valid());
    zuv::UniqueStream stream(std::fopen("/nonexistent/file", "r"));
    EXPECT_FALSE(stream.valid());
}

}  // namespace
