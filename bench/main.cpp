// Runs every benchmark, then prints each library function beside what it stands on.
#include "floor_rows.h"
#include "summary.h"

namespace {

using zuvbench::Comparison;
using zuvbench::Goal;

// The limit of four rows, each direction of the hex conversion at 256 and at 24576 bytes against
// OpenSSL's own, so changing it moves all four. A speedup limit is a floor: where OpenSSL takes
// 300 ns, the library may take 100. The rows against a plain arithmetic loop use the same
// measurements but hold no limit.
constexpr double kHexSpeedup = 3.0;
// Nanoseconds a call, not a ratio: the rows with this limit are kAbsolute and leave the second
// benchmark's name empty. It covers the filled reads both with the ordinary log service and with
// one that returns at once, where the log line's cost drops out.
constexpr double kCachedNs = 50;
// A filled read against the 64-byte copy it comes down to, and the calls per second of
// eight threads against one.
constexpr double kCachedCopyLimit = 2.0;
// Half of a perfect scaling, 4 of 8. Only the 8-thread row holds this limit; those at 4 and 15
// threads, and the cache alone at 8, are kScaling rows with 0 and show the curve around it.
constexpr double kCachedEightThreads = 4.0;
// A whole provision run against the signatures it makes.
constexpr double kProvisionLimit = 1.5;
// A provision through the agent over a pipe against the same on a local folder.
constexpr double kAgentPipeLimit = 1.3;
// Stations sharing a token's socket keep at least 0.8 of its rate: a signature's share of
// their runs at most 1/0.8 of one signature alone.
constexpr double kSharedSocketLimit = 1.25;
// A device's share of a station's run over its queue against that device's signatures.
constexpr double kStationDeviceLimit = 1.5;
// A station with 8 devices in flight keeps at least 0.8 of its key's rate on 8 threads (or
// of its token socket's with 8 clients): a signature's share at most 1/0.8 of theirs.
constexpr double kInFlightLimit = 1.25;
// What a ledger adds to that station: its run with the ledger against the same without.
constexpr double kInFlightSqliteLimit = 1.15;
// Both sides are the same PEM station over 40 devices, divided by the same number of signatures,
// so the ratio of the shares is that of the whole runs: 10 s without a ledger allows 13 s with
// PostgreSQL. It is looser than the SQLite limit above, 11.5 s for the same run.
constexpr double kInFlightPostgresLimit = 1.3;
// A signature's share of the ledger's entries for a batch against the signature.
constexpr double kSqliteLedgerLimit = 0.1;
// Held by the batch of 19 alone; the rows that enter one signature at a time, with a transaction
// for each step, are for information. With a signature of 1000 us, a signature's share of the
// entries may be 200 us, so about 3.8 ms for the whole batch.
constexpr double kPostgresLedgerLimit = 0.2;
// ledger verify: a signature's share against one prepared RSA check, and 8 threads' speed
// against one's.
constexpr double kLedgerVerifyLimit = 1.2;
// A floor, five eighths of a perfect scaling. Both sides are a signature's share of the time, so
// 50 us on one thread must come down to 10 us or less on eight. The one-thread side is itself held
// to kLedgerVerifyLimit, so a slow single thread can't pass for good scaling unnoticed.
constexpr double kLedgerVerifyScaling = 5.0;
// facdata --version's start against a minimal OpenSSL program's.
constexpr double kToolStartLimit = 1.5;

// Each row is a label, the benchmark measured, the one it is set against, the kind of goal and its
// limit. The names are the full ones Google Benchmark reports, with the suffixes it adds:
// Name("Line/signatures-8-threads") with Iterations(5) and UseManualTime() becomes
// "Line/signatures-8-threads/iterations:5/manual_time". Changing a benchmark's name, iterations,
// threads or kind of clock therefore means changing its rows here too.
std::vector<Comparison> Comparisons()
{
    // The order matters to the reader: a label indented by two blanks, such as "the same", speaks
    // of the rows above it, so a new row must not come between them. kOverhead limits are ceilings
    // and kSpeedup limits floors; kInfo and kScaling rows carry 0, as they have no limit to hold.
    return {
        {"ReadBtAddress, PKCS#1 v1.5 device / bare calls", "SignedRead/ReadBtAddress/pkcs1", "SignedRead/bare/pkcs1",
         Goal::kInfo, 0},
        {"  the same / bare calls and 2 version queries", "SignedRead/ReadBtAddress/pkcs1",
         "SignedRead/bare+version/pkcs1", Goal::kInfo, 0},
        {"ReadBtAddress, PSS device / bare calls", "SignedRead/ReadBtAddress/pss", "SignedRead/bare/pss", Goal::kInfo,
         0},
        {"  the same / bare calls and 2 version queries", "SignedRead/ReadBtAddress/pss", "SignedRead/bare+version/pss",
         Goal::kInfo, 0},
        {"ReadUdidNumber, filled", "Cached/ReadUdidNumber", "", Goal::kAbsolute, kCachedNs},
        {"ReadSignedValueNvmeOeminfo 2, filled", "Cached/ReadSignedValueNvmeOeminfo/2", "", Goal::kAbsolute, kCachedNs},
        {"ReadSignedValueNvmeOeminfo 193, filled", "Cached/ReadSignedValueNvmeOeminfo/193", "", Goal::kAbsolute,
         kCachedNs},
        {"ReadSignedValueNvmeOeminfo 194, filled", "Cached/ReadSignedValueNvmeOeminfo/194", "", Goal::kAbsolute,
         kCachedNs},
        {"ReadNalNumber 256-byte buffer, filled", "Cached/ReadNalNumber/256", "", Goal::kAbsolute, kCachedNs},
        {"  the same / its info line alone", "Cached/ReadNalNumber/256", "Log/HiLogPrintDictNew/info-line", Goal::kInfo,
         0},
        {"  the same, the log service returning at once", "Cached/ReadNalNumber/256/quiet-log", "", Goal::kAbsolute,
         kCachedNs},
        {"  ReadUdidNumber, filled, so too", "Cached/ReadUdidNumber/quiet-log", "", Goal::kAbsolute, kCachedNs},
        {"ReadUdidNumber, filled / a 64-byte copy", "CachedRead/ReadUdidNumber", "CachedRead/copy-64-bytes",
         Goal::kOverhead, kCachedCopyLimit},
        {"  the same / the platform's memcpy_s of 64 bytes", "CachedRead/ReadUdidNumber",
         "CachedRead/memcpy_s-64-bytes", Goal::kInfo, 0},
        {"  the same, 4 threads: calls/s / 1 thread's", "CachedRead/ReadUdidNumber/parallel/real_time/threads:4",
         "CachedRead/ReadUdidNumber/parallel/real_time/threads:1", Goal::kScaling, 0},
        {"  the same, 8 threads: calls/s / 1 thread's", "CachedRead/ReadUdidNumber/parallel/real_time/threads:8",
         "CachedRead/ReadUdidNumber/parallel/real_time/threads:1", Goal::kSpeedup, kCachedEightThreads},
        {"  the same, 15 threads: calls/s / 1 thread's", "CachedRead/ReadUdidNumber/parallel/real_time/threads:15",
         "CachedRead/ReadUdidNumber/parallel/real_time/threads:1", Goal::kScaling, 0},
        {"  the cache alone (snapshot, plain copy), 8 threads / 1",
         "CachedRead/snapshot-and-copy/parallel/real_time/threads:8",
         "CachedRead/snapshot-and-copy/parallel/real_time/threads:1", Goal::kScaling, 0},
        {"ConvertStringToBin / OPENSSL_hexstr2buf_ex, 256 B", "Hex/ConvertStringToBin/256",
         "Hex/OPENSSL_hexstr2buf_ex/256", Goal::kSpeedup, kHexSpeedup},
        {"  the same / a plain arithmetic loop", "Hex/ConvertStringToBin/256",
         "Hex/plain-arithmetic-loop/StringToBin/256", Goal::kInfo, 0},
        {"ConvertStringToBin / OPENSSL_hexstr2buf_ex, 24576 B", "Hex/ConvertStringToBin/24576",
         "Hex/OPENSSL_hexstr2buf_ex/24576", Goal::kSpeedup, kHexSpeedup},
        {"  the same / a plain arithmetic loop", "Hex/ConvertStringToBin/24576",
         "Hex/plain-arithmetic-loop/StringToBin/24576", Goal::kInfo, 0},
        {"ConvertBinToString / OPENSSL_buf2hexstr_ex, 256 B", "Hex/ConvertBinToString/256",
         "Hex/OPENSSL_buf2hexstr_ex/256", Goal::kSpeedup, kHexSpeedup},
        {"  the same / a plain arithmetic loop", "Hex/ConvertBinToString/256",
         "Hex/plain-arithmetic-loop/BinToString/256", Goal::kInfo, 0},
        {"ConvertBinToString / OPENSSL_buf2hexstr_ex, 24576 B", "Hex/ConvertBinToString/24576",
         "Hex/OPENSSL_buf2hexstr_ex/24576", Goal::kSpeedup, kHexSpeedup},
        {"  the same / a plain arithmetic loop", "Hex/ConvertBinToString/24576",
         "Hex/plain-arithmetic-loop/BinToString/24576", Goal::kInfo, 0},
        {"CheckRsaValidity ^MMIAUTOV1 / bare PSS check", "Command/CheckRsaValidity/^MMIAUTOV1",
         "Command/bare/LsaDataSetSHA256RSACheckPSS", Goal::kInfo, 0},
        {"  the same / PSS check and its other platform calls", "Command/CheckRsaValidity/^MMIAUTOV1",
         "Command/bare+other-calls/^MMIAUTOV1", Goal::kInfo, 0},
        {"CheckRsaValidity ^MMIAUTORUN / bare decryption", "Command/CheckRsaValidity/^MMIAUTORUN",
         "Command/bare/LsaDataRSAPublicDecrypt", Goal::kInfo, 0},
        {"  the same / decryption and the device value", "Command/CheckRsaValidity/^MMIAUTORUN",
         "Command/bare+other-calls/^MMIAUTORUN", Goal::kInfo, 0},
        {"Key cache: check parsing the PEM / check, cached key", "KeyCache/check/pem-parsed",
         "KeyCache/check/cached-key", Goal::kInfo, 0},
        {"facdata --version / a minimal OpenSSL program, a start each", "Tool/start/facdata-version/real_time",
         "Tool/start/minimal-openssl-program/real_time", Goal::kOverhead, kToolStartLimit},
        {"facdata provision --from, 19 items / their signatures alone",
         "Tool/facdata-provision-from/19-items/real_time", "Tool/signatures-alone/19-items/real_time", Goal::kOverhead,
         kProvisionLimit},
        {"facdata provision, 19 items, agent over a pipe / local folder", "Agent/provision-connect/19-items/real_time",
         "Agent/provision-device/19-items/real_time", Goal::kOverhead, kAgentPipeLimit},
        {"Token signature through the p11-kit socket / direct", "Token/signature/p11-kit-socket",
         "Token/signature/direct", Goal::kInfo, 0},
        {"  a batch of 19 side by side on one signer, a signature / one alone",
         "Token/signature/batch-of-19-on-the-socket/iterations:20/manual_time", "Token/signature/p11-kit-socket",
         Goal::kInfo, 0},
        {"  8 stations' provisions on the socket, a signature / one alone",
         "Token/signature/8-stations-on-the-socket/iterations:5/manual_time", "Token/signature/p11-kit-socket",
         Goal::kOverhead, kSharedSocketLimit},
        {"  8 clients at once on the socket, a signature / one alone",
         "Token/signature/8-clients-on-the-socket/iterations:5/manual_time", "Token/signature/p11-kit-socket",
         Goal::kInfo, 0},
        {"Line: 8 stations, agents, ledger and pools on the socket, a signature / the socket's with 8 clients",
         "Line/signature/8-stations-ledger-pools-agents/iterations:3/manual_time",
         "Token/signature/8-clients-on-the-socket/iterations:5/manual_time", Goal::kOverhead, kSharedSocketLimit},
        {"  the same / one signature through the socket alone",
         "Line/signature/8-stations-ledger-pools-agents/iterations:3/manual_time", "Token/signature/p11-kit-socket",
         Goal::kInfo, 0},
        {"  its stations and agents alone, no ledger: a signature / one alone",
         "Line/signature/8-stations-agents/iterations:3/manual_time", "Token/signature/p11-kit-socket", Goal::kInfo, 0},
        {"  the line / the same without the ledger and pools",
         "Line/signature/8-stations-ledger-pools-agents/iterations:3/manual_time",
         "Line/signature/8-stations-agents/iterations:3/manual_time", Goal::kInfo, 0},
        {"facdata station, 40 devices, a device / its 20 signatures alone",
         "Line/station-per-device/40-devices/iterations:3/manual_time", "Line/signatures-alone/20/real_time",
         Goal::kOverhead, kStationDeviceLimit},
        {"facdata station --parallel 8, 40 devices, PEM key, a signature / the key's on 8 threads",
         "Line/station-parallel-8/40-devices/pem/iterations:3/manual_time",
         "Line/signatures-8-threads/iterations:5/manual_time", Goal::kOverhead, kInFlightLimit},
        {"  the same through one p11-kit socket / the socket's with 8 clients",
         "Line/station-parallel-8/40-devices/token/iterations:3/manual_time",
         "Token/signature/8-clients-on-the-socket/iterations:5/manual_time", Goal::kOverhead, kInFlightLimit},
        {"  the PEM station with the SQLite ledger / without a ledger",
         "Line/station-parallel-8/40-devices/pem-sqlite/iterations:3/manual_time",
         "Line/station-parallel-8/40-devices/pem/iterations:3/manual_time", Goal::kOverhead, kInFlightSqliteLimit},
        {"  the PEM station with PostgreSQL, fsync on / without a ledger",
         "Line/station-parallel-8/40-devices/pem-postgresql-fsync/iterations:3/manual_time",
         "Line/station-parallel-8/40-devices/pem/iterations:3/manual_time", Goal::kOverhead, kInFlightPostgresLimit},

        {"Ledger, SQLite: a signature's share of a batch's entries and outcomes / the signature",
         "Ledger/batch-of-19/sqlite/iterations:40/manual_time", "Ledger/rsa-2048-signature/real_time", Goal::kOverhead,
         kSqliteLedgerLimit},
        {"  one entry and its outcome, a transaction each / the signature", "Ledger/signature+outcome/sqlite/real_time",
         "Ledger/rsa-2048-signature/real_time", Goal::kInfo, 0},
        {"  one entry alone / the signature", "Ledger/signature/sqlite/real_time",
         "Ledger/rsa-2048-signature/real_time", Goal::kInfo, 0},
        {"Ledger, PostgreSQL: a signature's share of a batch's entries and outcomes / the signature",
         "Ledger/batch-of-19/postgresql/iterations:40/manual_time", "Ledger/rsa-2048-signature/real_time",
         Goal::kOverhead, kPostgresLedgerLimit},
        {"  one entry and its outcome, a transaction each / the signature",
         "Ledger/signature+outcome/postgresql/real_time", "Ledger/rsa-2048-signature/real_time", Goal::kInfo, 0},
        {"  one entry alone / the signature", "Ledger/signature/postgresql/real_time",
         "Ledger/rsa-2048-signature/real_time", Goal::kInfo, 0},
        {"ledger verify, one thread: a signature's share / one prepared RSA check",
         "Ledger/verify-per-signature/1-thread/iterations:5/manual_time", "Ledger/rsa-2048-verify-prepared/real_time",
         Goal::kOverhead, kLedgerVerifyLimit},
        {"ledger verify, 8 threads: speed / one thread's",
         "Ledger/verify-per-signature/8-threads/iterations:20/manual_time",
         "Ledger/verify-per-signature/1-thread/iterations:5/manual_time", Goal::kSpeedup, kLedgerVerifyScaling},
    };
}

}  // namespace

// The benchmarks are not named here: each BENCHMARK line registers its own during static
// initialisation, before main starts, so a source file linked in is enough to have its benchmarks
// run. Only their rows have to be added by hand.
int main(int argc, char **argv)
{
    // Takes the library's own flags, such as --benchmark_filter, out of argv and lowers argc to
    // match. It has to come first, as the check below looks at what is left and the run obeys the
    // flags read here.
    benchmark::Initialize(&argc, argv);
    // Anything left but the program's name is reported and ends the program with status 1 before a
    // long run starts: --filter=Hex, say, would otherwise be ignored and every benchmark run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // Not const, as the floor rows are added to it and the whole is then moved into the reporter.
    std::vector<Comparison> rows = Comparisons();
    // Added at the end, so that the indented rows of the table keep their place under the ones
    // they refer to. The reference is not const because std::move on a const row would only copy
    // it.
    for (Comparison &row : zuvbench::FloorComparisons()) rows.push_back(std::move(row));
    // Built before the run because the results are handed to it as they come. The rows are moved
    // in, so `rows` must not be read after this line.
    zuvbench::SummaryReporter reporter(std::move(rows));
    // Given a reporter, the library uses it in place of its console one and does not take
    // ownership, so it must outlive this call, as a local of main does. A filter leaves some
    // benchmarks out, and a row may then lack one of its two sides.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Releases the library's global state, so it belongs after the run.
    benchmark::Shutdown();
    // The status is 0 once the run is over, whether or not the rows met their limits: a script
    // that needs the verdict has to read the printed summary.
    return 0;
}
