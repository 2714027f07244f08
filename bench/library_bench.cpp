// The library alone: a signed read and each command check with the platform services
// answered from memory, against the one RSA operation each stands on, done by the same
// in-memory security service with its preloaded key.
#include <benchmark/benchmark.h>

#include <string>

#include "command_inputs.h"
#include "memory_services.h"
#include "test_records.h"
#include "secapi_shared.h"
#include "summary.h"
#include "zuvevuzevirerer_shared.h"

namespace zuvbench {
namespace {

using memory::Bytes;
using zuvtest::TestKey;

// Length of the MACBT value the fixtures sign: "A1B2C3D4E5F6" is 12 characters, so the read buffer
// is filled exactly, with no room for a terminator.
constexpr uint32_t kMacLen = 12;
constexpr uint32_t kBtItem = 51;
constexpr uint32_t kDecryptPadding = 2;
// Capacity of the output buffer in BareDecrypt; the length really written comes back separately in
// outLen.
constexpr uint32_t kExpectedBuffLen = 10;

// Keeps a device together with the exact bytes its record's signature covers, so the library's
// read and the bare verification work on the same signature. The bare check borrows pointers into
// these vectors, so they have to outlive it.
struct SignedItems {
    memory::Device device;
    Bytes message;    // the signed string of MACBT
    Bytes signature;  // as stored: 512 hex characters
};

// Builds a device holding one signed MACBT record, then takes from that record what the bare check
// needs. The version and the padding are passed separately and have to agree: the callers pair 1
// with PKCS#1 and 2 with PSS.
SignedItems MakeSignedItems(int32_t version, zuvtest::Padding padding)
{
    SignedItems items;
    items.device.version = version;
    items.device.hun = zuvtest::TestHun();
    items.device.key.emplace(TestKey::Shared().PublicPem());
    zuvtest::RecordSpec spec {"MACBT", zuvtest::ToBytes("A1B2C3D4E5F6")};
    spec.padding = padding;
    zuvtest::SignedRecord record = zuvtest::BuildRecord(TestKey::Shared(), items.device.hun, spec);
    items.device.items[kBtItem] = record.bytes;
    // Rebuilt from the same tag, value, hun and random as the record. If one of them differed, the
    // signature cut out below would not belong to this message.
    items.message = zuvtest::SignedString(spec.funcTag, spec.value, items.device.hun, spec.random);
    // The signature is located by its offset and size within the record: 512 hex characters stand
    // for 256 bytes, the size of an RSA-2048 signature.
    auto at = record.bytes.begin() + static_cast<std::ptrdiff_t>(record.signature.offset);
    items.signature.assign(at, at + static_cast<std::ptrdiff_t>(record.signature.size));
    return items;
}

// Built on the first call and kept until exit. The benchmark library may enter a benchmark
// function several times with different iteration counts, so the fixture must not be rebuilt, and
// the device pointer given to memory::Use has to stay valid.
SignedItems &Pkcs1Items()
{
    static SignedItems items = MakeSignedItems(1, zuvtest::Padding::kPkcs1);
    return items;
}

SignedItems &PssItems()
{
    static SignedItems items = MakeSignedItems(2, zuvtest::Padding::kPss);
    return items;
}

// Inputs for both kinds of command check. One text carries a signed container, the other a block
// made with the private key; both rest on the same expected value, derived from `decode` and the
// device's hun.
struct Commands {
    memory::Device device;
    Bytes decode = {0x31, 0x32, 0x33};
    std::string v1Text;  // hex text of a "^MMIAUTOV1" container
    Bytes v1Signed;      // what its signature covers
    Bytes v1Signature;   // the raw signature, as the container carries it
    std::string runText;
    Bytes runBlock;
};

Commands &CommandItems()
{
    static Commands commands = [] {
        Commands c;
        const TestKey &key = TestKey::Shared();
        c.device.hun = {0xA1, 0xA2, 0xA3, 0xA4};
        c.device.key.emplace(key.PublicPem());
        c.device.parameters["ro.hardware"] = "generic";
        // CheckCommand passes this same `decode` to the library. Changing it, or the hun, after
        // this point would leave both texts made for another value.
        Bytes expected = zuvtest::ExpectedValue(c.decode, c.device.hun);
        Bytes word = zuvtest::ToBytes("MMIAUTOV1");
        Bytes container = zuvtest::SignedContainer(key, word, expected);
        c.v1Text = zuvtest::HexText(container);
        // The signature covers the word without the caret of the command name, followed directly
        // by the expected value: 9 bytes of "MMIAUTOV1", then those of `expected`.
        c.v1Signed = word;
        c.v1Signed.insert(c.v1Signed.end(), expected.begin(), expected.end());
        // The signature is the container's tail: in a container of N bytes it occupies N - 256 up
        // to N.
        c.v1Signature.assign(container.end() - 256, container.end());
        // The private-key operation on the expected value, so the public decryption timed in
        // BareDecrypt yields that value again.
        c.runBlock = key.PrivateEncrypt(expected);
        c.device.decrypted = expected;
        c.runText = zuvtest::HexText(c.runBlock);
        return c;
    }();
    return commands;
}

// Takes the line count read before the loop and reports the growth per iteration: 3000 new lines
// over 1000 iterations show as 3. It has to be called after the loop, when the iteration count is
// final.
void LogCounter(benchmark::State &state, uint64_t before)
{
    state.counters["log_lines"] =
        benchmark::Counter(static_cast<double>(memory::LogLines() - before), benchmark::Counter::kAvgIterations);
}

// While it lives, the RSA operations of `device` answer at once.
class RsaAtOnce {
public:
    RsaAtOnce(memory::Device &device, bool on) : device_(device) { device_.rsaAtOnce = on; }
    // Switches the mode off instead of restoring an earlier state, so two of these on one device
    // must not be nested. The devices are shared by several benchmarks, and a flag left on would
    // carry over into the bare RSA measurements.
    ~RsaAtOnce() { device_.rsaAtOnce = false; }
    // Not copyable, because the destructor of a copy would end the mode while the original is
    // still in use.
    RsaAtOnce(const RsaAtOnce &) = delete;
    RsaAtOnce &operator=(const RsaAtOnce &) = delete;

private:
    memory::Device &device_;
};

void ReadBtAddressFrom(benchmark::State &state, SignedItems &(*items)(), bool rsaAtOnce)
{
    // Selects the device anew, since the benchmark run before may have left another one in use.
    // Calling items() here also keeps the making of the fixture out of the timed loop.
    memory::Use(&items().device);
    RsaAtOnce mode(items().device, rsaAtOnce);
    char buf[kMacLen] = {};
    uint64_t lines = memory::LogLines();
    for (auto _ : state) {
        if (ReadBtAddress(buf, sizeof(buf)) != 0) {
            state.SkipWithError("ReadBtAddress failed");
            // SkipWithError only marks the run as failed; the loop has to be left explicitly.
            break;
        }
        benchmark::DoNotOptimize(buf);
    }
    LogCounter(state, lines);
}

// The check the read comes down to: the stored signature over the signed string, passed
// to the same service call the library makes.
void BareVerify(benchmark::State &state, SignedItems &(*items)(), bool pss)
{
    SignedItems &s = items();
    memory::Use(&s.device);
    // Message first, signature second. The items only point into the static fixture, and lengths
    // are narrowed to 16 bits, so neither may exceed 65535 bytes. The signature is the stored hex
    // text here, whereas BarePssCheck passes raw bytes.
    const LsaDataItem dataSet[LSA_DATA_SET_ITEMS] = {
        {s.message.data(), static_cast<uint16_t>(s.message.size()), 0, 0},
        {s.signature.data(), static_cast<uint16_t>(s.signature.size()), 0, 0},
    };
    // Chosen before timing starts. `pss` must match the fixture: the registrations pair Pkcs1Items
    // with false and PssItems with true.
    auto check = pss ? LsaDataSetSHA256RSACheckPSS : LsaDataSetSHA256RSACheck;
    for (auto _ : state) {
        if (check(dataSet, LSA_KEY_DEVICE, LSA_DATA_SET_ITEMS) != 0) {
            state.SkipWithError("the check failed");
            break;
        }
    }
}

// The member pointer selects which prepared text goes with the command name, so one body serves
// each registered command. With `rsaAtOnce` the RSA operation answers at once, and what remains is
// the library's own work.
void CheckCommand(benchmark::State &state, const char *cmdName, const std::string Commands::*text, bool rsaAtOnce)
{
    Commands &c = CommandItems();
    memory::Use(&c.device);
    RsaAtOnce mode(c.device, rsaAtOnce);
    const std::string &rsaStr = c.*text;
    uint64_t lines = memory::LogLines();
    for (auto _ : state) {
        if (CheckRsaValidity(cmdName, rsaStr.data(), static_cast<uint32_t>(rsaStr.size()), c.decode.data(),
                             static_cast<uint32_t>(c.decode.size())) != 0) {
            state.SkipWithError("CheckRsaValidity failed");
            break;
        }
    }
    LogCounter(state, lines);
}

void BarePssCheck(benchmark::State &state)
{
    Commands &c = CommandItems();
    memory::Use(&c.device);
    const LsaDataItem dataSet[LSA_DATA_SET_ITEMS] = {
        {c.v1Signed.data(), static_cast<uint16_t>(c.v1Signed.size()), 0, 0},
        {c.v1Signature.data(), static_cast<uint16_t>(c.v1Signature.size()), 0, 0},
    };
    for (auto _ : state) {
        if (LsaDataSetSHA256RSACheckPSS(dataSet, 0, LSA_DATA_SET_ITEMS) != 0) {
            state.SkipWithError("the PSS check failed");
            break;
        }
    }
}

void BareDecrypt(benchmark::State &state)
{
    Commands &c = CommandItems();
    memory::Use(&c.device);
    const LsaDataItem block {c.runBlock.data(), static_cast<uint16_t>(c.runBlock.size()), 0, 0};
    for (auto _ : state) {
        // Cleared in each iteration, so the output and its length never carry over from the
        // previous decryption.
        uint8_t out[kExpectedBuffLen] = {};
        uint32_t outLen = 0;
        if (LsaDataRSAPublicDecrypt(&block, kDecryptPadding, out, sizeof(out), &outLen) != 0) {
            state.SkipWithError("the public decryption failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

// The names set here are the keys by which the rows in main find their measurements, so a renamed
// benchmark needs its rows changed too. The "rsa-at-once" variants are compared with the same bare
// operation as the full ones.
BENCHMARK_CAPTURE(ReadBtAddressFrom, pkcs1, Pkcs1Items, false)->Name("LibraryOnly/ReadBtAddress/pkcs1");
BENCHMARK_CAPTURE(ReadBtAddressFrom, pkcs1_own, Pkcs1Items, true)->Name("LibraryOnly/ReadBtAddress/pkcs1/rsa-at-once");
BENCHMARK_CAPTURE(BareVerify, pkcs1, Pkcs1Items, false)->Name("LibraryOnly/bare/verify-pkcs1");
BENCHMARK_CAPTURE(ReadBtAddressFrom, pss, PssItems, false)->Name("LibraryOnly/ReadBtAddress/pss");
BENCHMARK_CAPTURE(ReadBtAddressFrom, pss_own, PssItems, true)->Name("LibraryOnly/ReadBtAddress/pss/rsa-at-once");
BENCHMARK_CAPTURE(BareVerify, pss, PssItems, true)->Name("LibraryOnly/bare/verify-pss");
BENCHMARK_CAPTURE(CheckCommand, v1, "^MMIAUTOV1", &Commands::v1Text, false)
    ->Name("LibraryOnly/CheckRsaValidity/^MMIAUTOV1");
BENCHMARK_CAPTURE(CheckCommand, v1_own, "^MMIAUTOV1", &Commands::v1Text, true)
    ->Name("LibraryOnly/CheckRsaValidity/^MMIAUTOV1/rsa-at-once");
BENCHMARK(BarePssCheck)->Name("LibraryOnly/bare/verify-pss-command");
BENCHMARK_CAPTURE(CheckCommand, run, "^MMIAUTORUN", &Commands::runText, false)
    ->Name("LibraryOnly/CheckRsaValidity/^MMIAUTORUN");
BENCHMARK_CAPTURE(CheckCommand, run_own, "^MMIAUTORUN", &Commands::runText, true)
    ->Name("LibraryOnly/CheckRsaValidity/^MMIAUTORUN/rsa-at-once");
// Uses the same text as ^MMIAUTORUN, so the two commands differ only in the name passed to the
// check.
BENCHMARK_CAPTURE(CheckCommand, utapk, "^UTAPKAUTORUN", &Commands::runText, false)
    ->Name("LibraryOnly/CheckRsaValidity/^UTAPKAUTORUN");
BENCHMARK_CAPTURE(CheckCommand, utapk_own, "^UTAPKAUTORUN", &Commands::runText, true)
    ->Name("LibraryOnly/CheckRsaValidity/^UTAPKAUTORUN/rsa-at-once");
BENCHMARK(BareDecrypt)->Name("LibraryOnly/bare/decrypt");

}  // namespace zuvbench

namespace {

using zuvbench::Goal;

// The library's own work may add 3 % to the RSA operation it stands on. Measured alone
// (the RSA operation answering at once) it is held to those 3 % directly, which the
// spread of two 30 us figures can hide.
constexpr double kLibraryLimit = 1.03;
constexpr double kOwnWorkLimit = kLibraryLimit - 1;

}  // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Each row gives a label, the measured benchmark, the one it is divided by, the goal and its
    // limit. The first five hold the full call to 1.03 of the RSA operation, the last five hold
    // the own work alone to 0.03 of it.
    zuvbench::SummaryReporter reporter({
        {"library only: ReadBtAddress, PKCS#1 v1.5 / bare verify", "LibraryOnly/ReadBtAddress/pkcs1",
         "LibraryOnly/bare/verify-pkcs1", Goal::kOverhead, kLibraryLimit},
        {"library only: ReadBtAddress, PSS / bare verify", "LibraryOnly/ReadBtAddress/pss",
         "LibraryOnly/bare/verify-pss", Goal::kOverhead, kLibraryLimit},
        {"library only: ^MMIAUTOV1 / bare PSS verify", "LibraryOnly/CheckRsaValidity/^MMIAUTOV1",
         "LibraryOnly/bare/verify-pss-command", Goal::kOverhead, kLibraryLimit},
        {"library only: ^MMIAUTORUN / bare decryption", "LibraryOnly/CheckRsaValidity/^MMIAUTORUN",
         "LibraryOnly/bare/decrypt", Goal::kOverhead, kLibraryLimit},
        {"library only: ^UTAPKAUTORUN / bare decryption", "LibraryOnly/CheckRsaValidity/^UTAPKAUTORUN",
         "LibraryOnly/bare/decrypt", Goal::kOverhead, kLibraryLimit},
        {"  own work: ReadBtAddress PKCS#1 v1.5 / bare verify", "LibraryOnly/ReadBtAddress/pkcs1/rsa-at-once",
         "LibraryOnly/bare/verify-pkcs1", Goal::kOverhead, kOwnWorkLimit},
        {"  own work: ReadBtAddress PSS / bare verify", "LibraryOnly/ReadBtAddress/pss/rsa-at-once",
         "LibraryOnly/bare/verify-pss", Goal::kOverhead, kOwnWorkLimit},
        {"  own work: ^MMIAUTOV1 / bare PSS verify", "LibraryOnly/CheckRsaValidity/^MMIAUTOV1/rsa-at-once",
         "LibraryOnly/bare/verify-pss-command", Goal::kOverhead, kOwnWorkLimit},
        {"  own work: ^MMIAUTORUN / bare decryption", "LibraryOnly/CheckRsaValidity/^MMIAUTORUN/rsa-at-once",
         "LibraryOnly/bare/decrypt", Goal::kOverhead, kOwnWorkLimit},
        {"  own work: ^UTAPKAUTORUN / bare decryption", "LibraryOnly/CheckRsaValidity/^UTAPKAUTORUN/rsa-at-once",
         "LibraryOnly/bare/decrypt", Goal::kOverhead, kOwnWorkLimit},
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
