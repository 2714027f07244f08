#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "nvme_shared.h"
#include "oeminfo_shared.h"
#include "sec_shared.h"

namespace zuvtest {
namespace {

using StoreTest = DeviceTest;

// Reads look at the device directory only when a file is missing; without a device every
// call must still fail, and answers that mean "absent" (size 0, age 0, no data) must not
// be given. A regular file in the directory's place counts as no device too.
TEST(NoDeviceTest, EveryStoreCallFails)
{
    TempDevice other;
    other.WriteFile("plain", ToBytes("x"));
    const std::string notADirectory = other.Path("plain");
    // The cast gives the list a single element type; a bare nullptr beside the strings would stop
    // the loop's type from being deduced.
    for (const char *dir : {static_cast<const char *>(nullptr), "/nonexistent/zuv-device", notADirectory.c_str()}) {
        SCOPED_TRACE(dir != nullptr ? dir : "(unset)");
        if (dir == nullptr) {
            ::unsetenv("ZUV_DEVICE_DIR");
        } else {
            ::setenv("ZUV_DEVICE_DIR", dir, 1);
        }
        uint32_t blocks = 0, bytes = 0, age = 0;
        uint8_t buf[8] = {};
        EXPECT_NE(OeminfoGetInfo(51, &blocks, &bytes), 0);
        EXPECT_NE(OeminfoRead(51, sizeof(buf), buf), 0);
        int32_t reuse = OeminfoGetInfoForReuse(210, 11, &bytes);
        EXPECT_NE(reuse, 0);
        // The no-data code is nonzero too, so the check above would accept an "absent" answer as a
        // failure. This one tells the two apart.
        EXPECT_NE(reuse, OEMINFO_REUSE_NO_DATA);
        EXPECT_NE(OeminfoReadForReuse(210, 11, sizeof(buf), buf), 0);
        EXPECT_NE(OeminfoWriteForReuse(210, 11, sizeof(buf), buf), 0);
        EXPECT_NE(OeminfoWrite(51, sizeof(buf), buf), 0);
        // With a device, writing 0 bytes to an item that is already empty succeeds, so this
        // shortcut must not hide that there is no device.
        EXPECT_NE(OeminfoWrite(51, 0, nullptr), 0);
        EXPECT_NE(OeminfoGetAge(51, 4, &age), 0);
        EXPECT_NE(plixOperaNVWR(NV_OPERATION_READ, 193, "MACWLAN", 4, buf), 0);
        EXPECT_NE(plixOperaNVWR(NV_OPERATION_WRITE, 193, "MACWLAN", 4, buf), 0);
    }
    ::unsetenv("ZUV_DEVICE_DIR");
    EXPECT_FALSE(other.ReadFile("plain/oeminfo/210.11")) << "a write must not create a device";
}

// Each thread counts in counters of its own; the totals hold every thread's calls,
// also of threads that have ended, from the last reset on.
TEST(CallCountTest, CountsCallsOfEveryThread)
{
    // Calls made earlier in the process would otherwise be part of the total.
    ZuvSimResetCounts();
    constexpr int kThreads = 8;
    constexpr int kCalls = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            uint8_t a = 0, b = 1;
            for (int i = 0; i < kCalls; ++i) (void)memcpy_s(&a, 1, &b, 1);
        });
    }
    // Joining first means that all 8 * 1000 calls are made and every thread has ended, the state
    // in which counts kept per thread could get lost.
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_MEMCPY_S), static_cast<uint32_t>(kThreads * kCalls));
    uint8_t a = 0, b = 1;
    (void)memcpy_s(&a, 1, &b, 1);
    // 8001: the living thread's call is added to what the ended threads left.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_MEMCPY_S), static_cast<uint32_t>(kThreads * kCalls + 1));
    ZuvSimResetCounts();
    // The reset has to drop the share of the ended threads as well, not just the caller's own.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_MEMCPY_S), 0u);
    (void)memcpy_s(&a, 1, &b, 1);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_MEMCPY_S), 1u);
}

// The services hold the device folder open across calls. A call after ZUV_DEVICE_DIR names
// another folder works there; a folder removed is no device (not a device whose items are
// all absent), and one made anew under the same name is the one read and written.
TEST(HeldDeviceTest, FollowsTheVariableAndAFolderMadeAnew)
{
    auto size = [] {
        uint32_t blocks = 0, bytes = 0;
        return OeminfoGetInfo(51, &blocks, &bytes) == 0 ? std::optional<uint32_t>(bytes) : std::nullopt;
    };
    TempDevice first;
    first.WriteItem(51, ToBytes("first"));
    TempDevice second;
    second.WriteItem(51, ToBytes("second!"));
    EXPECT_EQ(size(), 7u);
    ::setenv("ZUV_DEVICE_DIR", first.dir().c_str(), 1);
    EXPECT_EQ(size(), 5u);
    const Bytes value = ToBytes("written");
    ASSERT_EQ(OeminfoWrite(52, static_cast<uint32_t>(value.size()), value.data()), 0);
    EXPECT_EQ(first.ReadItem(52), value);
    EXPECT_FALSE(second.ReadItem(52));

    RemoveTree(first.dir());
    EXPECT_EQ(size(), std::nullopt) << "a removed folder is no device";
    EXPECT_NE(OeminfoWrite(52, static_cast<uint32_t>(value.size()), value.data()), 0);
    ASSERT_EQ(::mkdir(first.dir().c_str(), 0700), 0);
    first.WriteItem(51, ToBytes("anew"));
    EXPECT_EQ(size(), 4u);

    // Made anew once more, and written before anything is read there.
    RemoveTree(first.dir());
    ASSERT_EQ(::mkdir(first.dir().c_str(), 0700), 0);
    ASSERT_EQ(OeminfoWrite(53, static_cast<uint32_t>(value.size()), value.data()), 0);
    EXPECT_EQ(first.ReadItem(53), value);
    uint8_t buf[8] = {};
    ASSERT_EQ(plixOperaNVWR(NV_OPERATION_WRITE, 193, "MACWLAN", 4, const_cast<uint8_t *>(value.data())), 0);
    ASSERT_EQ(plixOperaNVWR(NV_OPERATION_READ, 193, "MACWLAN", 4, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 4), ToBytes("writ"));
}

// Readers on many threads share the one held folder while it is swapped for another under
// the same name and removed: every read finds the item, as the old folder or the new one
// holds it, and once the swaps end every thread reads the last one's. A swap waits until
// each reader has made a read that began after the one before, so that no read spans two.
TEST(HeldDeviceTest, ThreadsReadOnWhileTheFolderIsSwapped)
{
    TempDevice device;
    const std::string spare = device.dir() + ".spare";
    device.WriteItem(51, ToBytes("aaaa"));
    constexpr int kThreads = 8;
    constexpr int kSwaps = 30;
    std::atomic<bool> done {false};
    std::atomic<int> failed {0};
    std::atomic<int> swaps {0};
    std::vector<std::atomic<int>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!done.load()) {
                int began = swaps.load();
                uint8_t buf[4] = {};
                bool ok =
                    OeminfoRead(51, sizeof(buf), buf) == 0 && buf[0] == buf[3] && (buf[0] == 'a' || buf[0] == 'b');
                if (!ok) failed.fetch_add(1);
                seen[t].store(began);
            }
        });
    }
    char last = 'a';
    for (int swap = 1; swap <= kSwaps; ++swap) {
        last = swap % 2 == 0 ? 'a' : 'b';
        ASSERT_EQ(::mkdir(spare.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((spare + "/oeminfo").c_str(), 0755), 0);
        std::ofstream(spare + "/oeminfo/51") << std::string(4, last);
        ASSERT_EQ(::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, device.dir().c_str(), RENAME_EXCHANGE), 0);
        RemoveTree(spare);
        swaps.store(swap);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (int t = 0; t < kThreads; ++t) {
            while (seen[t].load() < swap && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "a reader made no read after swap " << swap;
    }
    done = true;
    for (auto &thread : threads) thread.join();
    EXPECT_EQ(failed.load(), 0);
    std::vector<std::thread> after;
    std::atomic<int> stale {0};
    for (int t = 0; t < kThreads; ++t) {
        after.emplace_back([&] {
            uint8_t buf[4] = {};
            if (OeminfoRead(51, sizeof(buf), buf) != 0 || buf[0] != static_cast<uint8_t>(last)) stale.fetch_add(1);
        });
    }
    for (auto &thread : after) thread.join();
    EXPECT_EQ(stale.load(), 0);
}

TEST_F(StoreTest, PlainItemSizeAndRead)
{
    // Both start at 7, so a 0 in `bytes` has to come from the call.
    uint32_t blocks = 7, bytes = 7;
    ASSERT_EQ(OeminfoGetInfo(51, &blocks, &bytes), 0);
    EXPECT_EQ(bytes, 0u) << "an absent item has size 0";

    device_.WriteItem(51, ToBytes("abcde"));
    ASSERT_EQ(OeminfoGetInfo(51, &blocks, &bytes), 0);
    EXPECT_EQ(bytes, 5u);

    uint8_t buf[8];
    // The 0xEE fill shows that the three zeroes after the item's 5 bytes are written by the read.
    std::fill(std::begin(buf), std::end(buf), 0xEE);
    ASSERT_EQ(OeminfoRead(51, 8, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 8), (Bytes {'a', 'b', 'c', 'd', 'e', 0, 0, 0})) << "zero past the item's end";
    ASSERT_EQ(OeminfoRead(51, 2, buf), 0);
    EXPECT_EQ(buf[0], 'a');
    // The 'c' is left from the 8-byte read before; a 2-byte read that cleared the rest of the
    // buffer would have made it 0.
    EXPECT_EQ(buf[2], 'c') << "only `length` bytes are written";

    // Absence fails a read, while the size query above succeeds with 0 for it.
    EXPECT_NE(OeminfoRead(52, 8, buf), 0) << "absent item";
    EXPECT_NE(OeminfoRead(51, 8, nullptr), 0);
    EXPECT_NE(OeminfoRead(51, 0, buf), 0);
    EXPECT_NE(OeminfoGetInfo(51, nullptr, &bytes), 0);
}

TEST_F(StoreTest, ReusedItemWriteReadAndAbsence)
{
    uint32_t bytes = 0;
    // Absence has a code of its own here, unlike for a plain item, whose size query succeeds.
    EXPECT_EQ(OeminfoGetInfoForReuse(210, 11, &bytes), -2);
    Bytes record(64, 0);
    // One nonzero byte, so that a read giving back only zeroes would not match.
    record[3] = 0x5A;
    ASSERT_EQ(OeminfoWriteForReuse(210, 11, 64, record.data()), 0) << "folders are created as needed";
    EXPECT_EQ(device_.ReadSubItem(210, 11), record);
    ASSERT_EQ(OeminfoGetInfoForReuse(210, 11, &bytes), 0);
    EXPECT_EQ(bytes, 64u);

    uint8_t buf[64] = {};
    ASSERT_EQ(OeminfoReadForReuse(210, 11, 64, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 64), record);

    ASSERT_EQ(OeminfoWriteForReuse(210, 11, 3, record.data()), 0);
    EXPECT_EQ(device_.ReadSubItem(210, 11)->size(), 3u) << "a write replaces the whole sub-item";

    EXPECT_NE(OeminfoReadForReuse(210, 14, 64, buf), 0) << "absent sub-item";
    // Negative sub-item numbers are refused for reads and writes alike.
    EXPECT_NE(OeminfoReadForReuse(210, -1, 64, buf), 0);
    EXPECT_NE(OeminfoWriteForReuse(210, -3, 64, buf), 0);
    EXPECT_NE(OeminfoWriteForReuse(210, 11, 4, nullptr), 0);
    // The file exists but holds nothing, so its presence alone does not count as data.
    device_.WriteSubItem(210, 32, {});
    EXPECT_EQ(OeminfoGetInfoForReuse(210, 32, &bytes), -2) << "an empty sub-item holds no data";
}

TEST_F(StoreTest, AgeTellsWrittenItems)
{
    uint32_t age = 9;
    ASSERT_EQ(OeminfoGetAge(54, 4, &age), 0);
    EXPECT_EQ(age, 0u);
    device_.WriteItem(54, ToBytes("x"));
    ASSERT_EQ(OeminfoGetAge(54, 4, &age), 0);
    // Only the lower bound is fixed: 1 or more is what sets a written item apart from the 0 of an
    // absent one.
    EXPECT_GE(age, 1u);
    // The same call with 4 succeeds above, so the 2 alone is refused.
    EXPECT_NE(OeminfoGetAge(54, 2, &age), 0);
    EXPECT_NE(OeminfoGetAge(54, 4, nullptr), 0);
}

TEST_F(StoreTest, NvReadNeedsTheWholeLength)
{
    uint8_t buf[12] = {};
    EXPECT_NE(plixOperaNVWR(NV_OPERATION_READ, 193, "MACWLAN", 12, buf), 0) << "absent";
    device_.WriteNv(193, ToBytes("0123456789"));
    // The item has 10 bytes and 12 are asked for. A plain item's read would fill up with zeroes;
    // an NV read fails instead, and only a request that the item can cover, like the 4 bytes
    // below, succeeds.
    EXPECT_NE(plixOperaNVWR(NV_OPERATION_READ, 193, "MACWLAN", 12, buf), 0) << "short item";
    ASSERT_EQ(plixOperaNVWR(NV_OPERATION_READ, 193, "MACWLAN", 4, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 4), ToBytes("0123"));

    uint8_t value[12] = {'A', 'B', 'C', 'D', 'E', 'F', '0', '1', '2', '3', '4', '5'};
    // The item grows from 10 bytes to 12, so the 12-byte read that failed before now succeeds.
    ASSERT_EQ(plixOperaNVWR(NV_OPERATION_WRITE, 193, "MACWLAN", 12, value), 0);
    EXPECT_EQ(device_.ReadNv(193), Bytes(value, value + 12));
    ASSERT_EQ(plixOperaNVWR(NV_OPERATION_READ, 193, "MACWLAN", 12, buf), 0);
    EXPECT_EQ(Bytes(buf, buf + 12), Bytes(value, value + 12));

    EXPECT_NE(plixOperaNVWR(2, 193, "MACWLAN", 12, buf), 0) << "unknown operation";
    EXPECT_NE(plixOperaNVWR(NV_OPERATION_WRITE, 193, "MACWLAN", 4, nullptr), 0);
    EXPECT_NE(plixOperaNVWR(NV_OPERATION_READ, 193, "MACWLAN", 0, buf), 0);
    EXPECT_NE(plixOperaNVWR(NV_OPERATION_READ, 193, nullptr, 4, buf), 0);
    EXPECT_NE(plixOperaNVWR(NV_OPERATION_READ, 193, "MACWLAN", 4, nullptr), 0);
}

// The three writes of an item through the services, each reading back through its own
// read: a write replaces the whole item, 0 bytes empty it (it reads as it did before it
// was ever written, so that a rollback can give back an empty item), a link or anything
// but a regular file in the item's place is never written through or removed, and a fault
// set on the call leaves the item as it was.
std::optional<Bytes> FileBytes(const std::string &path)
{
    // Takes a full path, for files outside the device directory. A missing file gives nullopt,
    // which stays distinct from an empty file's zero bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A thread keeps the files it read open for its next calls. Every read still reads the
// file the name leads to now: more items than a thread keeps, each read again after it was
// rewritten in place and after it was replaced; and an item once read whose folder is
// then moved away and replaced by a link to another folder is not read at all.
TEST_F(StoreTest, FilesKeptOpenAreReadAfreshAndNeverThroughALink)
{
    auto read = [](uint32_t id) -> std::optional<std::string> {
        uint32_t blocks = 0, bytes = 0;
        if (OeminfoGetInfo(id, &blocks, &bytes) != 0 || bytes == 0) return std::nullopt;
        std::string value(bytes, '\0');
        if (OeminfoRead(id, bytes, reinterpret_cast<uint8_t *>(value.data())) != 0) return std::nullopt;
        return value;
    };
    constexpr uint32_t kItems = 60;
    for (uint32_t id = 1; id <= kItems; ++id) device_.WriteItem(id, ToBytes("v" + std::to_string(id)));
    for (int round = 0; round < 2; ++round) {
        for (uint32_t id = 1; id <= kItems; ++id) EXPECT_EQ(read(id), "v" + std::to_string(id));
    }
    for (uint32_t id = 1; id <= kItems; ++id) {
        device_.WriteItem(id, ToBytes("in place " + std::to_string(id)));
        EXPECT_EQ(read(id), "in place " + std::to_string(id));
        const Bytes value = ToBytes("replaced " + std::to_string(id));
        ASSERT_EQ(OeminfoWrite(id, static_cast<uint32_t>(value.size()), value.data()), 0);
        EXPECT_EQ(read(id), "replaced " + std::to_string(id));
    }

    TempDir outside("zuv-outside");
    ASSERT_EQ(::rename(device_.Path("oeminfo").c_str(), outside.Path("moved").c_str()), 0);
    ASSERT_EQ(::mkdir(outside.Path("other").c_str(), 0755), 0);
    std::ofstream(outside.Path("other/5")) << "planted";
    ASSERT_EQ(::symlink(outside.Path("other").c_str(), device_.Path("oeminfo").c_str()), 0);
    EXPECT_EQ(read(5), std::nullopt);
    uint8_t buf[7] = {};
    EXPECT_NE(OeminfoRead(5, sizeof(buf), buf), 0);
    const Bytes value = ToBytes("written");
    EXPECT_NE(OeminfoWrite(5, static_cast<uint32_t>(value.size()), value.data()), 0) << "nor written through it";
    EXPECT_EQ(FileBytes(outside.Path("other/5")), ToBytes("planted"));
}

// The three writes of an item through the services, each reading back through its own
// read: a write replaces the whole item, 0 bytes empty it (it reads as it did before it
// was ever written, so that a rollback can give back an empty item), a link or anything
// but a regular file in the item's place is never written through or removed, and a fault
// set on the call leaves the item as it was.

struct ItemWrite {
    const char *name;
    const char *relative;  // the item's file
    ZuvSimCall call;
    int32_t (*write)(uint32_t length, const uint8_t *buf);
    bool (*readsAbsent)();  // what an item never written reads as
};

const ItemWrite kItemWrites[] = {
    {"plain", "oeminfo/51", ZUV_SIM_OEMINFO_WRITE, [](uint32_t n, const uint8_t *b) { return OeminfoWrite(51, n, b); },
     [] {
         // Starting at 9 makes sure that the zeroes are written by the call.
         uint32_t blocks = 9, bytes = 9;
         return OeminfoGetInfo(51, &blocks, &bytes) == 0 && bytes == 0 && blocks == 0;
     }},
    {"sub-item", "oeminfo/210.14", ZUV_SIM_OEMINFO_WRITE_FOR_REUSE,
     [](uint32_t n, const uint8_t *b) { return OeminfoWriteForReuse(210, 14, n, b); },
     [] {
         uint32_t bytes = 0;
         return OeminfoGetInfoForReuse(210, 14, &bytes) == OEMINFO_REUSE_NO_DATA;
     }},
    {"NV", "nv/193", ZUV_SIM_NV_WRITE,
     [](uint32_t n, const uint8_t *b) {
         // The service has one non-const buffer parameter for both directions, hence the cast.
         return plixOperaNVWR(NV_OPERATION_WRITE, 193, "MACWLAN", n, const_cast<uint8_t *>(b));
     },
     [] {
         uint8_t buf[1] = {};
         // Absence shows as a failed read of a single byte, the least that can be asked for, since
         // a length of 0 is refused anyway.
         return plixOperaNVWR(NV_OPERATION_READ, 193, "MACWLAN", 1, buf) != 0;
     }},
};

TEST_F(StoreTest, ItemWritesReplaceEmptyAndRefuseLinks)
{
    // 19 bytes, then 6: a write that left the old tail in place would show in the file.
    const Bytes first = ToBytes("first value, longer");
    const Bytes second = ToBytes("second");
    // Each step hands the item's place on to the next one, so it has to be free again before a
    // link or a directory is put there.
    for (const ItemWrite &item : kItemWrites) {
        SCOPED_TRACE(item.name);
        ASSERT_TRUE(item.readsAbsent());
        ASSERT_EQ(item.write(static_cast<uint32_t>(first.size()), first.data()), 0) << "folders are made as needed";
        EXPECT_EQ(device_.ReadFile(item.relative), first);
        ASSERT_EQ(item.write(static_cast<uint32_t>(second.size()), second.data()), 0);
        EXPECT_EQ(device_.ReadFile(item.relative), second) << "a write replaces the whole item";
        EXPECT_FALSE(item.readsAbsent());

        ASSERT_EQ(item.write(0, nullptr), 0);
        EXPECT_TRUE(item.readsAbsent()) << "0 bytes empty the item";
        // Emptying removes the file instead of leaving one of 0 bytes; with the name still taken,
        // the symlink call below would fail.
        EXPECT_FALSE(device_.ReadFile(item.relative));
        EXPECT_EQ(item.write(0, nullptr), 0) << "emptying an empty item is no failure";

        // A link in the item's place: neither followed nor removed.
        TempDir outside("zuv-outside");
        // The temporary stream is destroyed at the end of the statement, so the bytes are flushed
        // and the file closed before the link is tried.
        std::ofstream(outside.Path("target"), std::ios::binary)
            .write(reinterpret_cast<const char *>(first.data()), static_cast<std::streamsize>(first.size()));
        ASSERT_EQ(::symlink(outside.Path("target").c_str(), device_.Path(item.relative).c_str()), 0);
        EXPECT_NE(item.write(static_cast<uint32_t>(second.size()), second.data()), 0);
        EXPECT_NE(item.write(0, nullptr), 0);
        EXPECT_EQ(FileBytes(outside.Path("target")), first) << "nothing written through the link";
        struct stat st {};
        // lstat looks at the link itself, where stat would follow it and report on the target.
        EXPECT_EQ(::lstat(device_.Path(item.relative).c_str(), &st), 0) << "the link stays";
        device_.Remove(item.relative);

        // A directory in its place is no item to empty.
        ASSERT_EQ(::mkdir(device_.Path(item.relative).c_str(), 0755), 0);
        EXPECT_NE(item.write(0, nullptr), 0);
        // This also proves that the directory is still there, since rmdir fails on a missing one.
        ASSERT_EQ(::rmdir(device_.Path(item.relative).c_str()), 0);

        ASSERT_EQ(item.write(static_cast<uint32_t>(first.size()), first.data()), 0);
        // Skips no call (0) and has no limit (-1), so the replacing write and the emptying write
        // both return -6.
        ZuvSimFailCall(item.call, -6, 0, -1);
        EXPECT_EQ(item.write(static_cast<uint32_t>(second.size()), second.data()), -6);
        EXPECT_EQ(item.write(0, nullptr), -6);
        // A fault without a limit would otherwise hit later writes of this service too.
        ZuvSimClearFaults();
        EXPECT_EQ(device_.ReadFile(item.relative), first) << "a failed call changes nothing";
    }
    // A link on the way to the item: the folder is not left through it.
    TempDir outside("zuv-outside");
    // The loop leaves a real folder behind, which has to go before a link can take its name.
    RemoveTree(device_.Path("oeminfo"));
    ASSERT_EQ(::symlink(outside.path().c_str(), device_.Path("oeminfo").c_str()), 0);
    EXPECT_NE(OeminfoWrite(51, static_cast<uint32_t>(first.size()), first.data()), 0);
    // Had the link been followed, the item would have landed here as 51.
    EXPECT_FALSE(FileBytes(outside.Path("51")));
}

TEST_F(StoreTest, FaultsAndCounts)
{
    device_.WriteItem(51, ToBytes("abc"));
    uint8_t buf[3];
    // Skips one call, then fails one: the three reads return 0, -7 and 0.
    ZuvSimFailCall(ZUV_SIM_OEMINFO_READ, -7, 1, 1);
    EXPECT_EQ(OeminfoRead(51, 3, buf), 0) << "skipped";
    EXPECT_EQ(OeminfoRead(51, 3, buf), -7) << "fails once";
    EXPECT_EQ(OeminfoRead(51, 3, buf), 0);
    ZuvSimFailCall(ZUV_SIM_NV_WRITE, 42, 0, -1);
    // The armed code comes back unchanged, whether positive as here or negative as above.
    EXPECT_EQ(plixOperaNVWR(NV_OPERATION_WRITE, 193, "MACWLAN", 3, buf), 42);
    EXPECT_EQ(plixOperaNVWR(NV_OPERATION_WRITE, 193, "MACWLAN", 3, buf), 42);
    EXPECT_FALSE(device_.ReadNv(193)) << "a failed call does nothing";
    // Calls turned away by a fault count as well: 3 reads with one failed, 2 writes with both
    // failed. The test does not reset the counts itself, so they must be zero when it starts.
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_OEMINFO_READ), 3u);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_NV_WRITE), 2u);
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_NV_READ), 0u);
    ZuvSimClearFaults();
    EXPECT_EQ(plixOperaNVWR(NV_OPERATION_WRITE, 193, "MACWLAN", 3, buf), 0);
    ZuvSimResetCounts();
    EXPECT_EQ(ZuvSimCallCount(ZUV_SIM_NV_WRITE), 0u);
}

}  // namespace
}  // namespace zuvtest
