// What the line's ledger adds to each signature a station makes: the signature's entry
// (checked against its key before it is taken) and its outcome, in an SQLite file and in a
// PostgreSQL database of a cluster the benchmark starts, against one RSA-2048 signature
// with the same key. A station enters a device's batch of 19 signatures in one
// transaction and their outcomes in another, so the goals are held by a signature's share
// of those two; one entry and one outcome, each a transaction, are timed beside them.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench.h"
#include "factory/hex_text.h"
#include "factory/pem_signer.h"
#include "factory/record_format.h"
#include "factory/signed_records.h"
#include "facdata/common/errors.h"
#include "facdata/ledger/ledger.h"
#include "postgres_cluster.h"
#include "temp_device.h"

namespace zuvbench {
namespace {

using facdata::ledger::Ledger;
using facdata::ledger::Outcome;
using facdata::ledger::SignatureEntry;

// One key and one signed MACBT record, as a station enters it.
struct Signature {
    zuvfactory::PemSigner key = zuvfactory::PemSigner::Generate();
    zuvfactory::Bytes hun = zuvfactory::Bytes(32, 0x5a);
    zuvfactory::Bytes random = zuvfactory::Bytes(16, 0xa5);
    std::string value = "001122000042";
    zuvfactory::Bytes message =
        zuvfactory::SignedString("MACBT", zuvfactory::Bytes(value.begin(), value.end()), hun, random);
    SignatureEntry entry {"st-01",
                          "credential",
                          "batch",
                          facdata::ledger::Sha256Hex(hun),
                          "MACBT",
                          value,
                          zuvfactory::HexOf(random),
                          "pss",
                          key.PublicPem(),
                          message,
                          key.Sign(message, zuvfactory::Padding::kPss)};
};

Signature &Signed()
{
    static Signature signature;
    return signature;
}

// The ledger's database: a file in a temporary folder on the disk, or a new database of
// the benchmark's cluster; nothing, with the reason, when it cannot be had.
std::unique_ptr<Ledger> OpenLedger(benchmark::State &state, bool server)
{
    static zuvtest::TempDir dir {"zuvbenchledger"};
    std::string where = dir.Path("line.ledger");
    if (server) {
        std::string missing = zuvtest::PostgresCluster::Missing();
        if (!missing.empty()) {
            state.SkipWithError(("skipped: " + missing).c_str());
            return nullptr;
        }
        try {
            where = zuvtest::PostgresCluster::Durable().NewDatabase();
        } catch (const std::runtime_error &e) {
            state.SkipWithError(e.what());
            return nullptr;
        }
    }
    try {
        // The file is the same for every benchmark of the run: made by the first.
        if (server || !std::filesystem::exists(where)) facdata::ledger::InitLedger(where, "bench");
        return facdata::ledger::OpenLedger(where);
    } catch (const facdata::Failure &e) {
        state.SkipWithError(e.message.c_str());
        return nullptr;
    }
}

// The signatures of a device's batch: every catalogue item but CTEI.
constexpr size_t kBatch = 19;

// Signature `n` of the chain: a MACBT value of its own on a device of its own, as a
// line's devices each get theirs.
SignatureEntry NthSignature(int n)
{
    const Signature &base = Signed();
    zuvfactory::Bytes hun(32, 0x5a);
    hun[0] = static_cast<uint8_t>(n);
    hun[1] = static_cast<uint8_t>(n >> 8);
    std::array<char, 13> value {};
    std::snprintf(value.data(), value.size(), "0011220%05X", n);
    SignatureEntry entry = base.entry;
    entry.batch = "batch-" + std::to_string(n / kBatch);
    entry.device = facdata::ledger::Sha256Hex(hun);
    entry.value = value.data();
    entry.message =
        zuvfactory::SignedString("MACBT", zuvfactory::Bytes(entry.value.begin(), entry.value.end()), hun, base.random);
    entry.signature = base.key.Sign(entry.message, zuvfactory::Padding::kPss);
    return entry;
}

// The signatures the appending benchmarks enter next, made while the clock is stopped: a
// line takes a batch id, and a device's value, once, and the run's benchmarks share the
// SQLite file. `count` of them; a whole batch (kBatch) starts where one of its ids does.
std::vector<SignatureEntry> NextSignatures(size_t count)
{
    static size_t next = kBatch;
    if (count == kBatch) next = (next + kBatch - 1) / kBatch * kBatch;
    std::vector<SignatureEntry> entries;
    for (size_t i = 0; i < count; ++i) entries.push_back(NthSignature(static_cast<int>(next++)));
    return entries;
}

// A signature's entry and, when `outcome`, its verified outcome after it, each iteration.
void Append(benchmark::State &state, bool server, bool outcome)
{
    std::unique_ptr<Ledger> ledger = OpenLedger(state, server);
    if (!ledger) return;
    try {
        for (auto _ : state) {
            state.PauseTiming();
            SignatureEntry entry = std::move(NextSignatures(1).front());
            entry.batch = "single-" + entry.device;  // a batch of its own
            state.ResumeTiming();
            uint64_t seq = ledger->AppendSignature(entry);
            if (outcome) ledger->AppendOutcome(seq, Outcome::kVerified, "");
        }
    } catch (const facdata::Failure &e) {
        state.SkipWithError(e.message.c_str());
    }
}

// The signatures of a device's batch: every catalogue item but CTEI.
constexpr int kBatchRuns = 40;

// A batch's signature entries in one transaction and their verified outcomes in another,
// each iteration; the time given is a signature's share.
void AppendBatch(benchmark::State &state, bool server)
{
    std::unique_ptr<Ledger> ledger = OpenLedger(state, server);
    if (!ledger) return;
    try {
        for (auto _ : state) {
            state.PauseTiming();
            std::vector<SignatureEntry> batch = NextSignatures(kBatch);
            state.ResumeTiming();
            auto start = std::chrono::steady_clock::now();
            std::vector<uint64_t> seqs = ledger->AppendSignatures(batch);
            ledger->AppendOutcomes(seqs, Outcome::kVerified, "");
            std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
            state.SetIterationTime(took.count() / kBatch);
        }
    } catch (const facdata::Failure &e) {
        state.SkipWithError(e.message.c_str());
    }
}

void SqliteBatch(benchmark::State &state)
{
    AppendBatch(state, false);
}

void PostgresBatch(benchmark::State &state)
{
    AppendBatch(state, true);
}

void SqliteEntries(benchmark::State &state)
{
    Append(state, false, true);
}

void SqliteSignatureEntry(benchmark::State &state)
{
    Append(state, false, false);
}

void PostgresEntries(benchmark::State &state)
{
    Append(state, true, true);
}

void PostgresSignatureEntry(benchmark::State &state)
{
    Append(state, true, false);
}

// The signature the entries are for, made again with the same key.
void OneSignature(benchmark::State &state)
{
    Signature &signature = Signed();
    for (auto _ : state) benchmark::DoNotOptimize(signature.key.Sign(signature.message, zuvfactory::Padding::kPss));
}

// `ledger verify` over a chain as stations leave it: batches of 19 signatures, each
// followed by their outcomes, in an SQLite file of its own made once for the run.
constexpr int kVerifyBatches = 100;

std::unique_ptr<Ledger> &VerifiedLedger(benchmark::State &state)
{
    static zuvtest::TempDir dir {"zuvbenchverify"};
    static std::unique_ptr<Ledger> ledger;
    static std::string failed;
    if (ledger || !failed.empty()) {
        if (!failed.empty()) state.SkipWithError(failed.c_str());
        return ledger;
    }
    std::string where = dir.Path("verify.ledger");
    try {
        facdata::ledger::InitLedger(where, "bench");
        ledger = facdata::ledger::OpenLedger(where);
        for (int i = 0; i < kVerifyBatches; ++i) {
            std::vector<SignatureEntry> batch;
            for (size_t n = 0; n < kBatch; ++n) batch.push_back(NthSignature(static_cast<int>(i * kBatch + n)));
            ledger->AppendOutcomes(ledger->AppendSignatures(batch), Outcome::kVerified, "");
        }
    } catch (const facdata::Failure &e) {
        failed = e.message;
        state.SkipWithError(failed.c_str());
        ledger.reset();
    }
    return ledger;
}

// The whole verify, on `threads` threads; the time given is a signature's share.
void VerifyLedger(benchmark::State &state, unsigned threads)
{
    std::unique_ptr<Ledger> &ledger = VerifiedLedger(state);
    if (!ledger) return;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        facdata::ledger::VerifyReport report = ledger->Verify(threads);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (!report.ok || report.signatures != kBatch * kVerifyBatches) {
            state.SkipWithError(("the ledger does not verify: " + report.problem).c_str());
            break;
        }
        state.SetIterationTime(took.count() / static_cast<double>(report.signatures));
    }
}

void VerifyOneThread(benchmark::State &state)
{
    VerifyLedger(state, 1);
}

void VerifyEightThreads(benchmark::State &state)
{
    VerifyLedger(state, 8);
}

// One PSS check of the same signature with a context set up once for the key, over the
// signed string's SHA-256: the RSA operation alone, as OpenSSL offers it.
void PreparedVerify(benchmark::State &state)
{
    Signature &signature = Signed();
    const std::string pem = signature.key.PublicPem();
    std::unique_ptr<BIO, int (*)(BIO *)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX *)> ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr,
                                                                EVP_PKEY_CTX_free);
    std::array<uint8_t, 32> digest {};
    unsigned len = 0;
    bool ready = ctx &&
                 EVP_Digest(signature.message.data(), signature.message.size(), digest.data(), &len, EVP_sha256(),
                            nullptr) == 1 &&
                 EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) == 1 &&
                 EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
                 EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) == 1 &&
                 EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), zuvfactory::kPssSaltLen) == 1;
    const zuvfactory::Bytes &sig = signature.entry.signature;
    if (!ready || EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) != 1) {
        state.SkipWithError("no prepared PSS check of the signature");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()));
    }
}

// A fixed number of batches: the time given is a nineteenth of each, so a minimum time
// would run nineteen times as long.
BENCHMARK(SqliteBatch)
    ->Name("Ledger/batch-of-19/sqlite")
    ->UseManualTime()
    ->Iterations(kBatchRuns)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PostgresBatch)
    ->Name("Ledger/batch-of-19/postgresql")
    ->UseManualTime()
    ->Iterations(kBatchRuns)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(SqliteEntries)->Name("Ledger/signature+outcome/sqlite")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(SqliteSignatureEntry)->Name("Ledger/signature/sqlite")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PostgresEntries)->Name("Ledger/signature+outcome/postgresql")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(PostgresSignatureEntry)->Name("Ledger/signature/postgresql")->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(OneSignature)->Name("Ledger/rsa-2048-signature")->UseRealTime()->Unit(benchmark::kMicrosecond);
// A few whole verifies of 1900 signatures each; the time given is a signature's share.
BENCHMARK(VerifyOneThread)
    ->Name("Ledger/verify-per-signature/1-thread")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(VerifyEightThreads)
    ->Name("Ledger/verify-per-signature/8-threads")
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PreparedVerify)->Name("Ledger/rsa-2048-verify-prepared")->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace zuvbench
