// Runs a program with no shell in between: its arguments, extra environment and standard
// input in, its exit status, standard output and standard error out.
#pragma once

#include <array>
#include <csignal>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zuvtest {

struct ProgramRun {
    int status;  // the exit status; -1 when it did not exit
    std::string out;
    std::string err;
};

// `argv[0]` is looked up in PATH when it has no '/'. `unset` is removed from the
// environment and `env` (NAME=VALUE) added, in the child only.
inline ProgramRun RunProgram(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                             const std::string &input = "", const std::vector<std::string> &unset = {})
{
    int inPipe[2];
    int outPipe[2];
    int errPipe[2];
    if (::pipe(inPipe) != 0) return {-1, "", "pipe"};
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {-1, "", "pipe"};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(inPipe[0], STDIN_FILENO);
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1], errPipe[0], errPipe[1]}) ::close(fd);
        std::vector<char *> args;
        for (const auto &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
        args.push_back(nullptr);
        for (const std::string &name : unset) ::unsetenv(name.c_str());
        for (const std::string &entry : env) ::putenv(const_cast<char *>(entry.c_str()));
        ::execvp(args[0], args.data());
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
    while (open > 0 && ::poll(fds.data(), fds.size(), -1) > 0) {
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
    return run;
}

}  // namespace zuvtest
