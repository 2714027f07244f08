// The packed hex conversions at their largest size, beside OpenSSL's own hex routines.
#include <cctype>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "bench.h"
#include "factory/hex.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvbench {
namespace {

constexpr uint32_t kBytes = 24576;

std::vector<uint8_t> SomeBytes()
{
    std::vector<uint8_t> bytes(kBytes);
    std::mt19937 random(8);
    for (auto &b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// Mixed case, as both readers take it; NUL-terminated for OpenSSL.
std::string SomeText()
{
    std::string text = zuvfactory::HexOf(SomeBytes());
    for (size_t i = 0; i < text.size(); i += 3) text[i] = static_cast<char>(std::toupper(text[i]));
    return text;
}

void StringToBin(benchmark::State &state)
{
    const std::string text = SomeText();
    std::vector<uint8_t> out(kBytes);
    for (auto _ : state) {
        if (ConvertStringToBin(text.data(), static_cast<uint32_t>(text.size()), out.data(), kBytes) != 0) {
            state.SkipWithError("ConvertStringToBin failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void OpensslHexstr2buf(benchmark::State &state)
{
    const std::string text = SomeText();
    std::vector<uint8_t> out(kBytes);
    for (auto _ : state) {
        size_t len = 0;
        if (OPENSSL_hexstr2buf_ex(out.data(), out.size(), &len, text.c_str(), '\0') != 1 || len != kBytes) {
            state.SkipWithError("OPENSSL_hexstr2buf_ex failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void BinToString(benchmark::State &state)
{
    const std::vector<uint8_t> bytes = SomeBytes();
    std::vector<char> out(2 * kBytes);
    for (auto _ : state) {
        if (ConvertBinToString(bytes.data(), kBytes, out.data(), static_cast<uint32_t>(out.size())) != 0) {
            state.SkipWithError("ConvertBinToString failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

void OpensslBuf2hexstr(benchmark::State &state)
{
    const std::vector<uint8_t> bytes = SomeBytes();
    std::vector<char> out(2 * kBytes + 1);  // and the NUL it writes
    for (auto _ : state) {
        size_t len = 0;
        if (OPENSSL_buf2hexstr_ex(out.data(), out.size(), &len, bytes.data(), bytes.size(), '\0') != 1) {
            state.SkipWithError("OPENSSL_buf2hexstr_ex failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
}

}  // namespace

BENCHMARK(StringToBin)->Name("Hex/ConvertStringToBin/24576");
BENCHMARK(OpensslHexstr2buf)->Name("Hex/OPENSSL_hexstr2buf_ex/24576");
BENCHMARK(BinToString)->Name("Hex/ConvertBinToString/24576");
BENCHMARK(OpensslBuf2hexstr)->Name("Hex/OPENSSL_buf2hexstr_ex/24576");

}  // namespace zuvbench
