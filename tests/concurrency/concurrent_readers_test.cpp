// Sixteen threads reading every signed item at once, through the cached and the uncached
// readers, from empty caches and from filled ones: each thread gets what a lone read
// gets. Built with -DZUV_SANITIZE=thread this is the race check of the readers.
#include <algorithm>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "signed_fixture.h"
#include "signed/cached_readers.h"
#include "signed/nal_reader.h"
#include "zuvevuzevirerer_shared.h"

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
            {"MACBT", "A1B2C3D4E5F6"},  {"MACBT2", "A1B2C3D4E5F7"},     {"MACGT", "A1B2C3D4E5F8"},
            {"MACSLE", "A1B2C3D4E5F9"}, {"MACWLAN", "A1B2C3D4E5FA"},    {"MACWLAN2", "A1B2C3D4E5FB"},
            {"LANMAC", "A1B2C3D4E5FC"}, {"SN", "SN0123456789ABCD"},      {"DDC", "DDC0123456789ABC"},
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
            readers.push_back({"ReadSignedValueNvmeOeminfo " + std::to_string(idx),
                               [idx](char *buf, uint32_t len) {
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

}  // namespace
}  // namespace zuvtest
