// Runs a program with no shell in between: its arguments, extra environment and standard
// input in, its exit status, standard output and standard error out. A run is bounded: one
// that has not ended by then is killed with its process group and its status is -1, which
// no test expects, so that a hang fails the test's check of the status, not at the test
// runner's timeout.
#pragma once

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <iostream>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace zuvtest {

struct ProgramRun {
    int status;  // the exit status; -1 when it did not exit
    std::string out;
    std::string err;
};

// The test's environment without `unset` and the names `env` gives, then `env`
// (NAME=VALUE): a child's.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string> &env,
                                                 const std::vector<std::string> &unset)
{
    auto nameOf = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> entries;
    for (char **at = environ; *at != nullptr; ++at) {
        std::string name = nameOf(*at);
        bool dropped = false;
        for (const std::string &gone : unset) dropped = dropped || gone == name;
        for (const std::string &given : env) dropped = dropped || nameOf(given) == name;
        if (!dropped) entries.emplace_back(*at);
    }
    entries.insert(entries.end(), env.begin(), env.end());
    return entries;
}

// Longer than any run of the tests takes, even under the sanitizers on two cores, and
// shorter than the test runner's timeout of the slowest suite (120 s).
inline constexpr std::chrono::seconds kProgramBound {90};

// `argv[0]` is looked up in PATH when it has no '/'. `unset` is removed from the
// environment and `env` (NAME=VALUE) added, in the child only. The program runs in a
// process group of its own, killed whole when it runs past `bound`.
inline ProgramRun RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                             const std::string &input = "", const std::vector<std::string> &unset = {},
                             std::chrono::milliseconds bound = kProgramBound)
{
    int inPipe[2];
    int outPipe[2];
    int errPipe[2];
    // Closed on exec, so programs started at once from several threads never hold each
    // other's pipe ends (a reader would wait for the other program's end).
    if (::pipe2(inPipe, O_CLOEXEC) != 0) return {-1, "", "pipe"};
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {-1, "", "pipe"};
    // Everything the child needs is made before the fork: in a program with other threads
    // the child may not allocate (another thread may have held the allocator's lock).
    std::vector<char *> args;
    for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> entries = ChildEnvironment(env, unset);
    std::vector<char *> envp;
    for (std::string &entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(inPipe[0], STDIN_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::execvpe(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // A program that stops reading early must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t n = ::write(inPipe[1], input.data(), input.size());
        (void)n;
    }
    ::close(inPipe[1]);
    ProgramRun run {-1, "", ""};
    std::array<pollfd, 2> fds {{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
    std::string *sinks[2] = {&run.out, &run.err};
    int open = 2;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool killed = false;
    while (open > 0) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            // What the program left running may hold its pipes: they are not read further.
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            for (pollfd &fd : fds) {
                if (fd.fd >= 0) ::close(fd.fd);
            }
            killed = true;
            break;
        }
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = ::read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (killed) {
        std::string said = argv[0] + " ran past " + std::to_string(bound.count()) + " ms and was killed by the test";
        std::cerr << said << "\n";
        run.err += "\n" + said + "\n";
        run.status = -1;
    }
    return run;
}

}  // namespace zuvtest
