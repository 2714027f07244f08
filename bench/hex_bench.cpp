// The packed hex conversions at the size of a signed command and at their largest, beside
// OpenSSL's own hex routines and beside a plain table loop, which is what the library's
// block paths must beat to be worth keeping.
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "bench.h"
#include "factory/hex.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvbench {
namespace {

constexpr uint8_t kNotADigit = 0xFF;

constexpr std::array<uint8_t, 256> MakeNibbleTable()
{
    std::array<uint8_t, 256> table {};
    for (auto &entry : table) entry = kNotADigit;
    for (int c = 0; c < 10; ++c) table['0' + c] = static_cast<uint8_t>(c);
    for (int c = 0; c < 6; ++c) {
        table['a' + c] = static_cast<uint8_t>(10 + c);
        table['A' + c] = static_cast<uint8_t>(10 + c);
    }
    return table;
}

constexpr std::array<std::array<char, 2>, 256> MakePairTable()
{
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> table {};
    for (size_t b = 0; b < table.size(); ++b) table[b] = {kDigits[b >> 4], kDigits[b & 0xF]};
    return table;
}

constexpr auto kNibble = MakeNibbleTable();
constexpr auto kPairs = MakePairTable();

// One byte at a time through a table, refusing a bad digit, as a plain reading would.
bool PlainStringToBin(const char *str, uint8_t *num, uint32_t numLen)
{
    for (uint32_t i = 0; i < numLen; ++i) {
        uint8_t high = kNibble[static_cast<uint8_t>(str[2 * i])];
        uint8_t low = kNibble[static_cast<uint8_t>(str[2 * i + 1])];
        if ((high | low) > 0xF) return false;
        num[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}

void PlainBinToString(const uint8_t *num, uint32_t numLen, char *str)
{
    for (uint32_t i = 0; i < numLen; ++i) std::memcpy(str + 2 * i, kPairs[num[i]].data(), 2);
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
BENCHMARK(PlainStringToBinLoop)->Name("Hex/plain-table-loop/StringToBin")->Arg(256)->Arg(24576);
BENCHMARK(OpensslHexstr2buf)->Name("Hex/OPENSSL_hexstr2buf_ex")->Arg(256)->Arg(24576);
BENCHMARK(BinToString)->Name("Hex/ConvertBinToString")->Arg(256)->Arg(24576);
BENCHMARK(PlainBinToStringLoop)->Name("Hex/plain-table-loop/BinToString")->Arg(256)->Arg(24576);
BENCHMARK(OpensslBuf2hexstr)->Name("Hex/OPENSSL_buf2hexstr_ex")->Arg(256)->Arg(24576);

}  // namespace zuvbench
