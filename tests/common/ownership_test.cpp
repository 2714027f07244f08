#include "common/ownership.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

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
}

TEST(OwnershipTest, AFailedOpenOwnsNothing)
{
    zuv::UniqueFd fd(open("/nonexistent/file", O_RDONLY));
    EXPECT_FALSE(fd.valid());
    zuv::UniqueStream stream(std::fopen("/nonexistent/file", "r"));
    EXPECT_FALSE(stream.valid());
}

}  // namespace
