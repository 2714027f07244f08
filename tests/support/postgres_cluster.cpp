/*
 * Runs a throwaway PostgreSQL server by driving initdb, pg_ctl and psql as child processes. The
 * constructor makes the folder, initialises the data directory, writes the access rules and
 * settings, then starts the server, and each step needs the ones before it. Shared, WithPasswords
 * and Durable each keep one such cluster in a function-local static, so it lives until the program
 * exits. Every command goes through one helper that appends output to a log in the folder, and a
 * failure throws with the end of a log.
 */
#include "postgres_cluster.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace zuvtest {
namespace {

constexpr const char *kBinDir = "/usr/lib/postgresql/15/bin";
constexpr const char *kSetpriv = "/usr/bin/setpriv";

std::string Bin(const char *program)
{
    return std::string(kBinDir) + "/" + program;
}

// Runs `argv` (as nobody when `unprivileged` and the test is root) with its output appended
// to `log`; its exit status.
int Run(std::vector<std::string> argv, const std::string &log, bool unprivileged)
{
    // argv is a by-value copy, so the prefix stays out of the caller's list. It must go in before
    // the pointers below are taken, since inserting moves the strings.
    if (unprivileged && ::geteuid() == 0) {
        argv.insert(argv.begin(), {kSetpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
    }
    std::vector<char *> args;
    for (std::string &arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Opened before setpriv drops root, so the program inherits a descriptor to a log that
        // nobody might not be able to open itself.
        FILE *out = std::fopen(log.c_str(), "a");
        if (out != nullptr) {
            ::dup2(fileno(out), STDOUT_FILENO);
            ::dup2(fileno(out), STDERR_FILENO);
        }
        // nobody may not reach the test's folder; the server's programs look at theirs.
        if (unprivileged && ::chdir("/") != 0) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit code and gives -1, so callers need only compare with
    // 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string LogTail(const std::string &log)
{
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keeps the last 2000 bytes: a 5000-byte log is cut from offset 3000. A log that cannot be
    // opened gives empty text.
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

}  // namespace

std::string PostgresCluster::Missing()
{
    for (const char *program : {"initdb", "pg_ctl", "psql"}) {
        if (::access(Bin(program).c_str(), X_OK) != 0) {
            return Bin(program) + " is missing (Debian: postgresql-15; scripts/install-deps.sh installs it)";
        }
    }
    if (::geteuid() == 0 && (::access(kSetpriv, X_OK) != 0 || ::getpwnam("nobody") == nullptr)) {
        return "running as root, the server needs setpriv (util-linux) and the user nobody";
    }
    return "";
}

PostgresCluster &PostgresCluster::Shared()
{
    // If the constructor throws, the static stays uninitialised and the next call tries again.
    static std::unique_ptr<PostgresCluster> cluster(new PostgresCluster(false));
    return *cluster;
}

PostgresCluster &PostgresCluster::WithPasswords()
{
    static std::unique_ptr<PostgresCluster> cluster(new PostgresCluster(true, false));
    return *cluster;
}

PostgresCluster &PostgresCluster::Durable()
{
    static std::unique_ptr<PostgresCluster> cluster(new PostgresCluster(false, true));
    return *cluster;
}

PostgresCluster::PostgresCluster(bool passwords, bool durable) : owner_(::getpid())
{
    std::string pattern = "/tmp/zuvpg-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place and creates the folder with mode 0700,
    // so under root nobody must be made its owner.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    if (::geteuid() == 0) {
        const passwd *nobody = ::getpwnam("nobody");
        const group *nogroup = ::getgrnam("nogroup");
        if (nobody == nullptr ||
            ::chown(dir_.c_str(), nobody->pw_uid, nogroup != nullptr ? nogroup->gr_gid : -1) != 0) {
            throw std::runtime_error("cannot give " + dir_ + " to nobody");
        }
    }
    std::string data = dir_ + "/data";
    std::string setup = dir_ + "/setup.log";
    if (Run({Bin("initdb"), "-D", data, "-U", "postgres", "-A", "trust", "--no-sync", "-E", "UTF8", "--locale=C"},
            setup, true) != 0) {
        throw std::runtime_error("initdb failed: " + LogTail(setup));
    }
    // Only the socket in the folder, and trust only there (for the superuser alone, the
    // administrator, on a cluster that asks for passwords).
    {
        std::ofstream hba(data + "/pg_hba.conf", std::ios::trunc);
        // PostgreSQL applies the first line that matches, so the postgres line must precede the
        // one for all roles.
        hba << (passwords ? "local all postgres trust\nlocal all all scram-sha-256\n" : "local all all trust\n");
    }
    // Kept as one string because pg_ctl takes the server's settings as the single argument after
    // -o.
    options_ = "-k " + dir_ + " -c listen_addresses=''" +
               (durable ? std::string(" -c fsync=on -c synchronous_commit=on -c full_page_writes=on")
                        : std::string(" -c fsync=off -c synchronous_commit=off -c full_page_writes=off"));
    Start();
}

void PostgresCluster::Start()
{
    // The server writes its own log as nobody; the programs' output goes to the test's.
    std::string log = dir_ + "/server.log";
    if (Run({Bin("pg_ctl"), "-D", dir_ + "/data", "-l", log, "-w", "-t", "30", "-o", options_, "start"},
            dir_ + "/setup.log", true) != 0) {
        throw std::runtime_error("the server did not start: " + LogTail(log));
    }
}

void PostgresCluster::Restart()
{
    // -w waits for the shutdown to finish, since a new server cannot start on a data directory
    // still in use.
    if (Run({Bin("pg_ctl"), "-D", dir_ + "/data", "-m", "fast", "-w", "-t", "30", "stop"}, dir_ + "/setup.log", true) !=
        0) {
        throw std::runtime_error("the server did not stop: " + LogTail(dir_ + "/server.log"));
    }
    Start();
}

PostgresCluster::~PostgresCluster()
{
    // A forked child inherits this object; if it exits normally, it must not stop its parent's
    // server or delete the folder.
    if (::getpid() != owner_) return;
    // Immediate mode skips the shutdown checkpoint, which is wasted work on files about to be
    // deleted.
    Run({Bin("pg_ctl"), "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}, dir_ + "/setup.log", true);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::string PostgresCluster::NewDatabase()
{
    // In process 4321 the first call gives ledger_4321_1. The process id keeps names apart when a
    // forked child carries on from a copied counter.
    std::string name = "ledger_" + std::to_string(::getpid()) + "_" + std::to_string(++databases_);
    std::string log = dir_ + "/psql.log";
    if (Run({Bin("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir_, "-U", "postgres", "-d", "postgres", "-c",
             "CREATE DATABASE " + name},
            log, false) != 0) {
        throw std::runtime_error("CREATE DATABASE failed: " + LogTail(log));
    }
    // The host goes in the query because it is a folder path; libpq takes a host starting with a
    // slash as a socket directory.
    return "postgresql:///" + name + "?host=" + dir_ + "&user=postgres";
}

}  // namespace zuvtest

// The ledger's tests end their sessions on the server: libpqxx 6.4 keeps the result of a
// statement that failed on a lost connection.
extern "C" const char *__lsan_default_suppressions()
{
    // LeakSanitizer calls this function by name and ignores leaks whose stack has a function,
    // source file or module matching the pattern.
    return "leak:libpqxx\n";
}
