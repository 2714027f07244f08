// A p11-kit server in front of a SoftHSM2 token, for the tests and benchmarks of a token
// that stations share.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program_run.h"
#include "token_files.h"

namespace zuvtest {

// p11-kit's client module, where Debian's p11-kit-modules puts it.
inline constexpr const char *kClientModule = "/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-client.so";

// `p11-kit server` in the foreground, exposing the token `factory` on `socket`.
class P11KitServer {
public:
    P11KitServer(std::string socket, std::string softhsmConf, std::string module, std::string log)
        : socket_(std::move(socket)), conf_(std::move(softhsmConf)), module_(std::move(module)), log_(std::move(log))
    {}
    P11KitServer(const P11KitServer &) = delete;
    P11KitServer &operator=(const P11KitServer &) = delete;
    ~P11KitServer() { Stop(SIGTERM); }

    // Started and listening, or false after 10 s.
    bool Start(const std::string &tokenUri = "pkcs11:token=factory")
    {
        ::unlink(socket_.c_str());
        std::vector<std::string> argv {"p11-kit", "server", "--provider", module_, "-f", "--name", socket_, tokenUri};
        std::vector<char *> args;
        for (std::string &arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        std::string conf = "SOFTHSM2_CONF=" + conf_;
        std::vector<char *> env {conf.data()};
        std::string path = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        env.push_back(path.data());
        env.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        // A process group of its own: the server serves each connection in a child, and
        // Stop ends them with it.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        int failed = ::posix_spawnp(&pid_, "p11-kit", &actions, &attributes, args.data(), env.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        if (failed != 0) {
            pid_ = -1;
            return false;
        }
        for (int i = 0; i < 1000; ++i) {
            if (::access(socket_.c_str(), F_OK) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // The whole group: the server and the processes that serve its connections. A stopped
    // group is continued after the signal, so that it can end.
    void Stop(int signal)
    {
        if (pid_ <= 0) return;
        ::kill(-pid_, signal);
        ::kill(-pid_, SIGCONT);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    // `signal` (SIGSTOP, SIGCONT) to the whole group, which goes on running or stays stopped.
    void Signal(int signal) const
    {
        if (pid_ > 0) ::kill(-pid_, signal);
    }

    std::string Address() const { return "unix:path=" + socket_; }

private:
    std::string socket_;
    std::string conf_;
    std::string module_;
    std::string log_;
    pid_t pid_ = -1;
};

// A SoftHSM2 token "factory" in `root`/tokens (its configuration `root`/softhsm2.conf)
// with the user PIN `pin` and an RSA-2048 key "fackey" made on it; what failed, or "".
inline std::string MakeSoftHsmToken(const std::string &root, const std::string &pin)
{
    std::filesystem::create_directories(root + "/tokens");
    WriteText(root + "/softhsm2.conf",
              "directories.tokendir = " + root + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n");
    const std::vector<std::string> env {"SOFTHSM2_CONF=" + root + "/softhsm2.conf"};
    const std::vector<std::vector<std::string>> steps {
        {"softhsm2-util", "--init-token", "--free", "--label", "factory", "--pin", pin, "--so-pin", "87654321"},
        {"pkcs11-tool", "--module", SoftHsmModule(), "--token-label", "factory", "--login", "--pin", pin,
         "--keypairgen", "--key-type", "rsa:2048", "--label", "fackey", "--id", "01"},
    };
    for (const auto &argv : steps) {
        ProgramRun run = RunProgram(argv, env, "", {"SOFTHSM2_CONF"});
        if (run.status != 0) return argv[0] + ": " + run.out + run.err;
    }
    return "";
}

// What the shared token's tests and benchmarks need and do not find, or "".
inline std::string MissingForSharedToken()
{
    std::string missing;
    if (!InPath("p11-kit") || ::access(kClientModule, R_OK) != 0) missing += " p11-kit p11-kit-modules";
    if (!InPath("softhsm2-util") || SoftHsmModule().empty()) missing += " softhsm2";
    if (!InPath("pkcs11-tool")) missing += " opensc";
    if (::access((EnginesDir() + "/pkcs11.so").c_str(), R_OK) != 0) missing += " libengine-pkcs11-openssl";
    return missing;
}

}  // namespace zuvtest
