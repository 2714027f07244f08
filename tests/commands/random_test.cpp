/*
 * Checks that random bytes are reported as delivered when all of them were read, and that a failed
 * read leaves nothing usable behind. FacGetRandom reads the kernel's device, while
 * zuv::FacGetRandomFrom takes a path, so files, a directory and a FIFO can stand in for a device
 * that ends, fails or delivers slowly. Success is 1 and failure 0 here, not the 0 and -1 of the
 * hex conversions.
 */
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "commands/random.h"
#include "common/handle.h"
#include "fixture.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvtest {
namespace {

using RandomTest = DeviceTest;

const std::string kE = "E ZuvAvuzaraZezudo: ";

TEST_F(RandomTest, FillsTheBufferFromTheKernel)
{
    uint8_t first[16] = {};
    uint8_t second[16] = {};
    EXPECT_EQ(FacGetRandom(first, 16), 1);
    EXPECT_EQ(FacGetRandom(second, 16), 1);
    // Two reads of 16 random bytes agree with a chance of one in 2^128. Equal buffers therefore
    // mean that nothing was filled in.
    EXPECT_NE(std::memcmp(first, second, 16), 0);
    uint8_t one[2] = {0, 0xEE};
    EXPECT_EQ(FacGetRandom(one, 1), 1);
    EXPECT_EQ(one[1], 0xEE) << "only len bytes are written";
    EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(RandomTest, RefusesBadArguments)
{
    // Seventeen real bytes, so the case with len 17 tests the limit of 16 and not a buffer
    // overrun.
    uint8_t buf[17];
    std::memset(buf, 0xEE, sizeof(buf));
    struct Case {
        uint8_t *buf;
        uint32_t len;
    };
    for (const Case &c : {Case {buf, 0}, Case {buf, 17}, Case {nullptr, 8}}) {
        EXPECT_EQ(FacGetRandom(c.buf, c.len), 0);
        EXPECT_EQ(logs_.Lines(), std::vector<std::string> {kE + "FacGetRandom:parameter invalid, len is " +
                                                           std::to_string(c.len) + " !"});
    }
    for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);
}

TEST_F(RandomTest, ReportsSuccessOnlyForEveryByte)
{
    device_.WriteFile("ten", Bytes(10, 0x42));
    device_.WriteFile("sixteen", Bytes(16, 0x43));
    uint8_t buf[16] = {};
    EXPECT_EQ(zuv::FacGetRandomFrom(device_.Path("sixteen").c_str(), buf, 16), 1);
    EXPECT_EQ(Bytes(buf, buf + 16), Bytes(16, 0x43));
    // A failure leaves the caller's len bytes zero: neither the bytes read before it nor
    // what the buffer held may pass for random ones. Byte 15 stays beyond len.
    struct Case {
        std::string path;
        uint32_t len;
        std::string line;
    };
    // The ten-byte file gives a partial read before its end. The directory can be opened for
    // reading, but read fails on it. The message for a failed open names /dev/random whatever the
    // path was.
    const Case cases[] = {
        {device_.Path("ten"), 15, "FacGetRandom:read random fail "},  // the device ended early
        {device_.dir(), 4, "FacGetRandom:read random fail "},         // reading fails
        {device_.Path("missing"), 4, "FacGetRandom:open /dev/random fail(-1)!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // The fill tells cleared bytes from untouched ones: for "ten", bytes 0 to 14 must turn to
        // 0 and byte 15 must keep 0x77.
        std::memset(buf, 0x77, sizeof(buf));
        EXPECT_EQ(zuv::FacGetRandomFrom(c.path.c_str(), buf, c.len), 0);
        Bytes expected(16, 0x77);
        std::fill(expected.begin(), expected.begin() + c.len, 0);
        EXPECT_EQ(Bytes(buf, buf + 16), expected);
        EXPECT_EQ(logs_.Lines(), std::vector<std::string> {kE + c.line});
    }
}

// A signal handler may write this type without a data race in its own thread; volatile keeps the
// test's later read real.
volatile sig_atomic_t g_interrupts = 0;

TEST_F(RandomTest, KeepsReadingAfterShortReadsAndInterruptions)
{
    // A handler without SA_RESTART, so that the blocked read returns EINTR.
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = [](int) { g_interrupts = g_interrupts + 1; };
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    g_interrupts = 0;

    const std::string fifo = device_.Path("random");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Taken in the test's thread, which is the one that will block in read. The signal has to
    // reach that thread and not the writer.
    const pthread_t reader = pthread_self();
    // The writer needs its own thread, since opening one end of a FIFO blocks until the other end
    // is opened.
    std::thread writer([&] {
        zuv::UniqueFd fd(::open(fifo.c_str(), O_WRONLY));
        if (!fd.valid()) return;
        const uint8_t head[4] = {1, 2, 3, 4};
        const uint8_t tail[12] = {5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
        (void)!::write(fd.get(), head, sizeof(head));
        // Gives the reader time to take the first four bytes and block again before the signal.
        // The second pause lets the interruption happen before the other twelve arrive.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        (void)!::write(fd.get(), tail, sizeof(tail));
    });
    uint8_t buf[16] = {};
    int32_t result = zuv::FacGetRandomFrom(fifo.c_str(), buf, 16);
    // Joined before the old handler returns, as a SIGUSR1 arriving after that could end the
    // process.
    writer.join();
    sigaction(SIGUSR1, &previous, nullptr);

    EXPECT_EQ(result, 1);
    EXPECT_EQ(Bytes(buf, buf + 16), (Bytes {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
    EXPECT_EQ(g_interrupts, 1);
    EXPECT_TRUE(logs_.Lines().empty());
}

}  // namespace
}  // namespace zuvtest
