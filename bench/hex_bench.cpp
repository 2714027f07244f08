// The packed hex conversions at the size of a signed command and at their largest, beside
// OpenSSL's own hex routines and beside a plain arithmetic loop, which the writer's block
// path must beat to be worth keeping.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "bench.h"
#include "factory/hex_text.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvbench {
namespace {

// The plain reference: digits by arithmetic, one byte at a time, as a plain reading of the
// format would write them. It shares no code and no table with the library's conversions,
// which are table loops (and, for writing, a sixteen-byte block path).
int PlainNibble(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool PlainStringToBin(const char *str, uint8_t *num, uint32_t numLen)
{
    for (uint32_t i = 0; i < numLen; ++i) {
        int high = PlainNibble(str[2 * i]);
        int low = PlainNibble(str[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        num[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

char PlainDigit(unsigned nibble)
{
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'a' + (nibble - 10));
}

void PlainBinToString(const uint8_t *num, uint32_t numLen, char *str)
{
    for (uint32_t i = 0; i < numLen; ++i) {
        str[2 * i] = PlainDigit(num[i] >> 4);
        str[2 * i + 1] = PlainDigit(num[i] & 0xF);
    }
}

std::vector<uint8_t> SomeBytes(uint32_t len)
{
    std::vector<uint8_t> bytes(len);
    std::mt19937 random(8);
    for (auto &b : bytes) b = static_cast<uint8_t>(random());
    return bytes;
}

// Mixed case, as both readers take it; NUL-terminated for OpenSSL.
std::string SomeText(uint32_t len)
{
    std::string text = zuvfactory::HexOf(SomeBytes(len));
    for (size_t i = 0; i < text.size(); i += 3) text[i] = static_cast<char>(std::toupper(text[i]));
    return text;
}

uint32_t Bytes(const benchmark::State &state)
{
    return static_cast<uint32_t>(state.range(0));
}

void Processed(benchmark::State &state)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void StringToBin(benchmark::State &state)
{
    const uint32_t len = Bytes(state);
    const std::string text = SomeText(len);
    std::vector<uint8_t> out(len);
    for (auto _ : state) {
        if (ConvertStringToBin(text.data(), static_cast<uint32_t>(text.size()), out.data(), len) != 0) {
            state.SkipWithError("ConvertStringToBin failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Processed(state);
}

void PlainStringToBinLoop(benchmark::State &state)
{
    const uint32_t len = Bytes(state);
    const std::string text = SomeText(len);
    std::vector<uint8_t> out(len);
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.data());
        if (!PlainStringToBin(text.data(), out.data(), len)) {
            state.SkipWithError("bad digit");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (out != SomeBytes(len)) state.SkipWithError("the plain loop read other bytes");
    Processed(state);
}

void OpensslHexstr2buf(benchmark::State &state)
{
    const uint32_t len = Bytes(state);
    const std::string text = SomeText(len);
    std::vector<uint8_t> out(len);
    for (auto _ : state) {
        size_t got = 0;
        if (OPENSSL_hexstr2buf_ex(out.data(), out.size(), &got, text.c_str(), '\0') != 1 || got != len) {
            state.SkipWithError("OPENSSL_hexstr2buf_ex failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Processed(state);
}

void BinToString(benchmark::State &state)
{
    const uint32_t len = Bytes(state);
    const std::vector<uint8_t> bytes = SomeBytes(len);
    std::vector<char> out(2 * len);
    for (auto _ : state) {
        if (ConvertBinToString(bytes.data(), len, out.data(), static_cast<uint32_t>(out.size())) != 0) {
            state.SkipWithError("ConvertBinToString failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Processed(state);
}

void PlainBinToStringLoop(benchmark::State &state)
{
    const uint32_t len = Bytes(state);
    const std::vector<uint8_t> bytes = SomeBytes(len);
    std::vector<char> out(2 * len);
    for (auto _ : state) {
        benchmark::DoNotOptimize(bytes.data());
        PlainBinToString(bytes.data(), len, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    if (std::string(out.begin(), out.end()) != zuvfactory::HexOf(bytes)) {
        state.SkipWithError("the plain loop wrote other text");
    }
    Processed(state);
}

void OpensslBuf2hexstr(benchmark::State &state)
{
    const uint32_t len = Bytes(state);
    const std::vector<uint8_t> bytes = SomeBytes(len);
    std::vector<char> out(2 * len + 1);  // and the NUL it writes
    for (auto _ : state) {
        size_t got = 0;
        if (OPENSSL_buf2hexstr_ex(out.data(), out.size(), &got, bytes.data(), bytes.size(), '\0') != 1) {
            state.SkipWithError("OPENSSL_buf2hexstr_ex failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    Processed(state);
}

}  // namespace

// 256 bytes: about the size of a signed command; 24576: the largest the conversions take.
BENCHMARK(StringToBin)->Name("Hex/ConvertStringToBin")->Arg(256)->Arg(24576);
BENCHMARK(PlainStringToBinLoop)->Name("Hex/plain-arithmetic-loop/StringToBin")->Arg(256)->Arg(24576);
BENCHMARK(OpensslHexstr2buf)->Name("Hex/OPENSSL_hexstr2buf_ex")->Arg(256)->Arg(24576);
BENCHMARK(BinToString)->Name("Hex/ConvertBinToString")->Arg(256)->Arg(24576);
BENCHMARK(PlainBinToStringLoop)->Name("Hex/plain-arithmetic-loop/BinToString")->Arg(256)->Arg(24576);
BENCHMARK(OpensslBuf2hexstr)->Name("Hex/OPENSSL_buf2hexstr_ex")->Arg(256)->Arg(24576);

}  // namespace zuvbench
