/*
 * Starts child programs, waits for them, and prepares the inputs the benchmarks time. Starting and
 * waiting are separate steps, so several children can run at once; RunProgram joins the two. A
 * failure travels as -1 from spawn through wait to the caller.
 */
#include "tool_runs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "catalogue_values.h"

extern char **environ;

namespace zuvbench {

pid_t SpawnProgram(const std::string &program, const std::vector<std::string> &args)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // These pointers borrow the strings' storage, so `program` and `args` must stay unchanged
    // until posix_spawn returns.
    std::vector<char *> argv {const_cast<char *>(program.c_str())};
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
}

int WaitProgram(pid_t pid)
{
    int status = 0;
    // Stops a failed spawn's -1 here, since waitpid would take it as "any child". Death by a
    // signal also gives -1.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int RunProgram(const std::string &program, const std::vector<std::string> &args)
{
    return WaitProgram(SpawnProgram(program, args));
}

std::vector<zuvfactory::Bytes> RecordMessages()
{
    std::vector<zuvfactory::Bytes> messages;
    for (const auto &[tag, value] : zuvtest::kItems) {
        // A 5-character tag with a 12-character value gives 5 + 12 + 48 = 65 bytes.
        std::string text = tag + value + std::string(32 + 16, 'h');
        messages.emplace_back(text.begin(), text.end());
    }
    return messages;
}

bool InitDevice(const std::string &device, const std::string &publicPem)
{
    return RunProgram(FACDATA_PATH, {"init", "--device", device, "--pubkey", publicPem, "--service-version", "2"}) == 0;
}

ToolDevice::ToolDevice()
{
    key.Save(dir.path());
    std::ofstream out(list);
    for (const auto &[tag, value] : zuvtest::kItems) out << tag << " = " << value << "\n";
    out.close();
    // Closing first flushes the list, so a late write error shows here and skips the init run.
    ready = out.good() && InitDevice(device, dir.path() + "/public.pem");
}

}  // namespace zuvbench
