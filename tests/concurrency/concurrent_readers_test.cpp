// Readers on many threads at once. Sixteen threads read every signed item through the
// cached and the uncached readers, from empty caches and from filled ones, and each gets
// what a lone read gets; readers of filled caches race fills and emptyings of the same
// caches; a process forks while a read is inside the OEM-info store. Built with
// -DZUV_SANITIZE=thread this is the race check of the readers.
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "signed_fixture.h"
#include "signed/cached_readers.h"
#include "signed/nal_reader.h"
#include "signed/value_cache.h"
#include "zuvevuzevirerer_shared.h"

// While `g_holdReads` is set, a read of the OEM-info store waits inside the store, so that a
// test can act while another thread is in the middle of a signed read.
std::atomic<bool> g_holdReads {false};
std::atomic<int> g_heldReads {0};

extern "C" int32_t OeminfoRead(uint32_t mainId, uint32_t length, uint8_t *buf)
{
    using Read = int32_t (*)(uint32_t, uint32_t, uint8_t *);
    static const auto real = reinterpret_cast<Read>(dlsym(RTLD_NEXT, "OeminfoRead"));
    if (g_holdReads.load()) {
        ++g_heldReads;
        while (g_holdReads.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        --g_heldReads;
    }
    return real(mainId, length, buf);
}

namespace zuvtest {
namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 2;

struct Reader {
    std::string name;
    std::function<int32_t(char *, uint32_t)> read;
};

struct Result {
    int32_t ret;
    std::string out;
    bool operator==(const Result &) const = default;
};

Result ReadOnce(const Reader &reader)
{
    char buf[256];
    std::fill(std::begin(buf), std::end(buf), '#');
    int32_t ret = reader.read(buf, sizeof(buf));
    return {ret, std::string(buf, sizeof(buf))};
}

class ConcurrentReadersTest : public SignedItemTest {
protected:
    ConcurrentReadersTest()
    {
        const std::pair<const char *, std::string> items[] = {
            {"MACBT", "A1B2C3D4E5F6"},      {"MACBT2", "A1B2C3D4E5F7"},  {"MACGT", "A1B2C3D4E5F8"},
            {"MACSLE", "A1B2C3D4E5F9"},     {"MACWLAN", "A1B2C3D4E5FA"}, {"MACWLAN2", "A1B2C3D4E5FB"},
            {"LANMAC", "A1B2C3D4E5FC"},     {"SN", "SN0123456789ABCD"},  {"DDC", "DDC0123456789ABC"},
            {"UDID", std::string(64, 'u')}, {"BSN", "BSN0123456789ABC"}, {"TMMI", "pass:all"},
            {"NAL", "4e414c2d3132"},
        };
        for (const auto &[tag, value] : items) Install(Spec(tag, value));
        EmptySignedCaches();
    }
    ~ConcurrentReadersTest() override { EmptySignedCaches(); }

    static std::vector<Reader> Readers()
    {
        std::vector<Reader> readers = {
            {"ReadUdidNumber", ReadUdidNumber},       {"ReadBsnNumber", ReadBsnNumber},
            {"ReadBtAddress", ReadBtAddress},         {"ReadBt2Address", ReadBt2Address},
            {"ReadGTAddress", ReadGTAddress},         {"ReadSleAddress", ReadSleAddress},
            {"ReadWifiAddress", ReadWifiAddress},     {"ReadWifi2Address", ReadWifi2Address},
            {"ReadLanMacAddress", ReadLanMacAddress}, {"ReadSnNumber", ReadSnNumber},
            {"ReadDdcNumber", ReadDdcNumber},         {"ReadNalNumber", ReadNalNumber},
        };
        for (int32_t idx : {1, 2, 193, 194, 195}) {
            readers.push_back({"ReadSignedValueNvmeOeminfo " + std::to_string(idx), [idx](char *buf, uint32_t len) {
                                   return ReadSignedValueNvmeOeminfo(idx, buf, static_cast<int32_t>(len));
                               }});
        }
        readers.push_back({"GetOriginalDataByFunTagAndSignType TMMI", [](char *buf, uint32_t len) {
                               FacSignDataReqInfo req = Request("TMMI", kPkcs1);
                               DataBuff out {reinterpret_cast<uint8_t *>(buf), len};
                               return GetOriginalDataByFunTagAndSignType(&req, &out, nullptr, nullptr);
                           }});
        return readers;
    }

    // Every thread runs every reader, each starting at a different one, all released at once.
    // Each result must be one of those a lone thread gets.
    static void ExpectConcurrentReadsMatch(const std::vector<Reader> &readers,
                                           const std::vector<std::vector<Result>> &expected)
    {
        std::vector<std::vector<Result>> got(kThreads);
        std::latch start(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::vector<Result> &mine = got[t];
                mine.resize(readers.size() * kRounds);
                start.arrive_and_wait();
                for (size_t k = 0; k < readers.size() * kRounds; ++k) {
                    size_t r = (k + static_cast<size_t>(t)) % readers.size();
                    mine[k] = ReadOnce(readers[r]);
                }
            });
        }
        for (std::thread &thread : threads) thread.join();
        for (int t = 0; t < kThreads; ++t) {
            for (size_t k = 0; k < readers.size() * kRounds; ++k) {
                size_t r = (k + static_cast<size_t>(t)) % readers.size();
                const std::vector<Result> &allowed = expected[r];
                EXPECT_NE(std::find(allowed.begin(), allowed.end(), got[t][k]), allowed.end())
                    << readers[r].name << " on thread " << t << " got " << got[t][k].ret << " " << got[t][k].out;
            }
        }
    }
};

TEST_F(ConcurrentReadersTest, FromEmptyAndFromFilledCaches)
{
    const std::vector<Reader> readers = Readers();
    // A lone read from an empty cache, then one served from the filled cache. They differ
    // only for the NAL number, whose cache serves 129 bytes.
    std::vector<Result> fresh;
    std::vector<Result> cached;
    for (const Reader &reader : readers) {
        fresh.push_back(ReadOnce(reader));
        cached.push_back(ReadOnce(reader));
        EXPECT_EQ(fresh.back().ret, 0) << reader.name;
        EXPECT_EQ(cached.back().ret, 0) << reader.name;
    }
    // The lone read of the Wi-Fi address filled its NV copy, so no thread writes it again.
    logs_.Take();

    EmptySignedCaches();
    {
        SCOPED_TRACE("empty caches");
        std::vector<std::vector<Result>> either;
        for (size_t r = 0; r < readers.size(); ++r) either.push_back({fresh[r], cached[r]});
        ExpectConcurrentReadsMatch(readers, either);
    }
    {
        SCOPED_TRACE("filled caches");
        std::vector<std::vector<Result>> served;
        for (const Result &result : cached) served.push_back({result});
        ExpectConcurrentReadsMatch(readers, served);
    }
    // No error line: the NAL reader's info lines are all there is.
    for (const std::string &line : logs_.Lines()) EXPECT_EQ(line.rfind("I ", 0), 0u) << line;
}

// Replaces a stored item in one step, so that a concurrent read sees the old record or the
// new one, never a file half written.
void SwapItem(const TempDevice &device, uint32_t mainId, const Bytes &bytes)
{
    const std::string name = "oeminfo/" + std::to_string(mainId);
    device.WriteFile(name + ".new", bytes);
    ASSERT_EQ(std::rename(device.Path(name + ".new").c_str(), device.Path(name).c_str()), 0);
}

// Readers of a filled cache race the fills of other readers and its emptying, while the
// stored value changes between two values: every read returns one whole value.
TEST_F(ConcurrentReadersTest, FilledReadersRaceFillsAndEmptyings)
{
    const std::string udidA(64, 'a');
    const std::string udidB = std::string(32, 'b') + std::string(32, 'B');
    const Bytes recordA = BuildRecord(TestKey::Shared(), TestHun(), Spec("UDID", udidA)).bytes;
    const Bytes recordB = BuildRecord(TestKey::Shared(), TestHun(), Spec("UDID", udidB)).bytes;
    const uint32_t udidItem = Row("UDID").mainId;
    SwapItem(device_, udidItem, recordA);
    char first[64];
    ASSERT_EQ(ReadUdidNumber(first, 64), 0);

    constexpr int kReaders = 8;
    constexpr int kReads = 400;
    std::atomic<int> running {kReaders};
    std::vector<int> bad(kReaders, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kReads; ++i) {
                std::string buf(64, '#');
                if (t % 2 == 0) {
                    if (ReadUdidNumber(buf.data(), 64) != 0 || (buf != udidA && buf != udidB)) ++bad[t];
                    continue;
                }
                // The NAL cache serves only buffers of 129 bytes or more; a shorter one
                // empties it and reads afresh.
                const uint32_t len = i % 2 == 0 ? 256 : 100;
                std::string nal(256, '#');
                if (ReadNalNumber(nal.data(), len) != 0 || nal.compare(0, 6, "NAL-12") != 0) {
                    ++bad[t];
                    continue;
                }
                const std::string after = nal.substr(6, 123);
                if (after != std::string(123, '\0') && after != std::string(123, '#')) ++bad[t];
            }
            --running;
        });
    }
    for (int swaps = 0; running.load() > 0; ++swaps) {
        SwapItem(device_, udidItem, swaps % 2 == 0 ? recordB : recordA);
        zuv::g_udidCache.Clear();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    for (std::thread &thread : threads) thread.join();
    EXPECT_EQ(bad, std::vector<int>(kReaders, 0));
    logs_.Take();  // the NAL cache's lines for the short buffers
}

// The cache on its own, at full speed: one thread publishes and empties values that differ
// in every byte while others take snapshots; a snapshot is one whole value or none.
TEST(ValueCacheTest, SnapshotsAreWholeWhileTheValueIsRewritten)
{
    static constinit zuv::ValueCache<64> cache {64};
    constexpr int kReaders = 4;
    constexpr int kWrites = 20000;
    constexpr long kSnapshots = 20000;  // at least, all readers together
    const std::string values[] = {std::string(64, 'a'), std::string(64, 'b')};
    std::atomic<bool> writing {true};
    std::atomic<long> whole {0};
    std::atomic<long> torn {0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            zuv::ValueCache<64>::Snapshot snapshot;
            while (writing.load(std::memory_order_relaxed)) {
                if (!cache.Take(&snapshot)) continue;
                const std::string got(reinterpret_cast<const char *>(snapshot.bytes()), 64);
                ++(got == values[0] || got == values[1] ? whole : torn);
            }
        });
    }
    for (int i = 0; i < kWrites || whole.load() + torn.load() < kSnapshots; ++i) {
        const bool published = cache.Publish(reinterpret_cast<const uint8_t *>(values[i % 2].data()));
        const bool again = cache.Publish(reinterpret_cast<const uint8_t *>(values[0].data()));
        cache.Clear();
        if (!published || again) {
            ADD_FAILURE() << "an empty cache must take a value and a filled one refuse it, at write " << i;
            break;
        }
    }
    writing = false;
    for (std::thread &reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0);
}

// A process that forks while another thread is inside a signed read that will fill a
// cache can read, and fill and serve that cache, in the child.
TEST_F(ConcurrentReadersTest, ForkDuringAFillLeavesTheChildAbleToRead)
{
    const std::string udid(64, 'f');
    Install(Spec("UDID", udid));
    EmptySignedCaches();
    g_holdReads = true;
    std::thread filler([] {
        char buf[64];
        (void)ReadUdidNumber(buf, 64);
    });
    while (g_heldReads.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only this thread lives here; the waiting read stayed behind in the parent.
        g_holdReads = false;
        char buf[64];
        bool ok = ReadUdidNumber(buf, 64) == 0 && std::string(buf, 64) == udid;
        ZuvSimResetCounts();
        ok = ok && ReadUdidNumber(buf, 64) == 0 && std::string(buf, 64) == udid &&
             ZuvSimCallCount(ZUV_SIM_OEMINFO_READ) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < 20000 && done == 0; waited += 10) {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        kill(child, SIGKILL);
        (void)waitpid(child, &status, 0);
    }
    g_holdReads = false;
    filler.join();
    EXPECT_NE(done, 0) << "the child hung";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's reads failed";
}

}  // namespace
}  // namespace zuvtest
