#include "facdata/devicefolder/device.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "facdata/common/errors.h"
#include "facdata/signers/key_io.h"
#include "factory/record_format.h"
#include "zuvsim.h"

namespace facdata {
namespace {

using zuvfactory::kRecordHunLen;
constexpr uint32_t kDefaultCommandHunLength = 4;
// The expected value of a command is 9 bytes and carries at least one decode byte.
constexpr uint32_t kMaxCommandHunLength = 8;
constexpr size_t kMaxHunLen = 4096;

bool IsDirectory(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string &path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string Count(size_t n, const char *what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string g_device;
std::function<void(const Recovery &)> g_onRecovery;

void Tell(const std::optional<Recovery> &recovery)
{
    if (recovery && g_onRecovery) g_onRecovery(*recovery);
}

// Finishes or rolls back what an earlier run left and removes temporary files of
// interrupted writes; a reader holds the exclusive lock only for that. A reader of a
// device it may not write reads on, and says what it left.
using Recoverer = std::function<std::optional<Recovery>(const std::string &)>;

std::optional<Recovery> Recover(const std::string &dir, Access access, const Recoverer &recover = RecoverDevice)
{
    bool journal = HasJournal(dir);
    if (access == Access::kRead) {
        LockHold hold = HeldLock();
        if (hold != LockHold::kWritable) {
            Recovery skipped;
            skipped.device = dir;
            skipped.skipped = LeftPending(dir, journal, HasTemps(dir), hold != LockHold::kNone, kLockFileName);
            if (skipped.skipped.empty()) return std::nullopt;
            return skipped;
        }
        if (!journal && !HasTemps(dir)) return std::nullopt;
    }
    LockDevice(dir, Access::kWrite);
    std::optional<Recovery> recovery = recover(dir);
    LockDevice(dir, access);
    return recovery;
}

// What a layout leaves besides its files, and the lock and temporary files of a layout
// that was killed; a directory holding only these is empty.
bool OnlyLayoutLeftovers(const DeviceFolder &device)
{
    for (const std::string &name : device.Entries("")) {
        if (name == kLockFileName || IsTempName(name)) continue;
        bool folder = name == "security" || name == "oeminfo" || name == "nv";
        if (!folder) return false;
        for (const std::string &inside : device.Entries(name)) {
            if (!IsTempName(inside)) return false;
        }
    }
    return true;
}

// The device folder `dir`, refused when it is none: bad usage when no folder is named;
// a Failure (exit 1) when the one named holds no device, as an agent reached by --connect
// refuses it; `journaled` lets a folder whose first layout was interrupted pass, for the
// recovery to decide.
DeviceFolder CheckedDevice(const std::string &dir, bool journaled)
{
    if (dir.empty()) throw UsageError {"no device: give --device DIR or set ZUV_DEVICE_DIR"};
    if (!IsDirectory(dir)) {
        std::string reason = Exists(dir) ? "it is not a directory" : SystemReason();
        throw Failure {"no device directory at " + dir + ": " + reason};
    }
    DeviceFolder device(dir);
    // Nothing inside a device may be a link or a special file: refused before the lock.
    device.CheckEntries();
    if (!device.Exists("security/public.pem") && !(journaled && HasJournal(dir))) {
        throw Failure {dir + " is not a device: it has no security/public.pem (facdata init lays one out)"};
    }
    return device;
}

}  // namespace

void UseDevice(const std::string &dir, Access access)
{
    DeviceFolder device = CheckedDevice(dir, true);
    LockDevice(dir, access);
    Tell(Recover(dir, access));
    // An interrupted first layout rolled back leaves no device.
    if (!device.Exists("security/public.pem")) {
        throw Failure {dir + " is not a device: it has no security/public.pem (facdata init lays one out)"};
    }
    g_device = dir;
    ::setenv("ZUV_DEVICE_DIR", dir.c_str(), 1);
}

std::optional<Recovery> RecoverSimulatedDevice(const std::string &dir)
{
    DeviceFolder device = CheckedDevice(dir, true);
    // Exclusive only while there is something to put right: readers run side by side. A
    // journal of an agent's batch is the agent's, which puts it back through the services.
    LockDevice(dir, Access::kRead);
    std::optional<Recovery> recovery = Recover(dir, Access::kRead, [](const std::string &at) {
        // An interrupted layout is put back the way it was made; else only the temporary
        // files of a simulated service killed inside a write go.
        if (HasLayoutJournal(at)) return RecoverDevice(at);
        return RemoveTempFiles(at);
    });
    if (!device.Exists("security/public.pem")) {
        throw Failure {dir + " is not a device: it has no security/public.pem (facdata init lays one out)"};
    }
    g_device = dir;
    ::setenv("ZUV_DEVICE_DIR", dir.c_str(), 1);
    return recovery;
}

const std::string &CurrentDevice()
{
    if (g_device.empty()) throw Failure {"no device is in use"};
    return g_device;
}

void OnRecovery(std::function<void(const Recovery &)> listener)
{
    g_onRecovery = std::move(listener);
}

InitResult InitDevice(const InitOptions &options)
{
    const std::string &dir = options.dir;
    for (const auto &parameter : options.parameters) {
        if (parameter.find('=') == std::string::npos || parameter.find('\n') != std::string::npos) {
            throw UsageError {"a parameter is name=value: " + parameter};
        }
    }
    Bytes hun = options.hun.value_or(RandomBytes(kRecordHunLen));
    if (hun.size() < kRecordHunLen || hun.size() > kMaxHunLen) throw UsageError {"the hun is 32 to 4096 bytes"};
    uint32_t hunLength = options.hunLength.value_or(kDefaultCommandHunLength);
    if (hunLength < 1 || hunLength > kMaxCommandHunLength) {
        throw UsageError {
            "--hun-length is 1 to 8: a command's 9-byte expected value holds at least one decode byte "
            "beside the hun"};
    }
    std::string publicPem = LoadPublicKey(options.publicKeyPath);

    if (Exists(dir) && !IsDirectory(dir)) throw Failure {dir + " exists and is not a directory"};
    if (IsDirectory(dir)) {
        DeviceFolder existing(dir);
        existing.CheckEntries();
        // Nothing, not even the lock file, goes into a directory that is not the tool's.
        if (!existing.Exists("security/public.pem") && !HasJournal(dir) && !OnlyLayoutLeftovers(existing)) {
            throw Failure {dir + " is not empty and holds no device; " +
                           (options.force ? "--force lays out only a device anew" : "give a new directory")};
        }
    }
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
        throw Failure {"cannot create " + dir + ": " + SystemReason()};
    LockDevice(dir, Access::kWrite);
    Tell(Recover(dir, Access::kWrite));

    DeviceFolder device(dir);
    device.CheckEntries();
    auto holdsDevice = [&] { return device.Exists("security/public.pem"); };
    std::vector<std::string> oeminfo = device.Entries("oeminfo");
    std::vector<std::string> nv = device.Entries("nv");
    if (!options.force && holdsDevice()) {
        throw Failure {dir + " already holds a device (" + Count(oeminfo.size(), "OEM-info item") + ", " +
                       Count(nv.size(), "NV item") + "); --force lays it out anew and removes them"};
    }

    InitResult result {PublicKeyFingerprint(publicPem), 0};
    Batch batch(dir, "init");
    // A new hun makes every stored record unverifiable, so a device laid out anew starts empty.
    for (const auto &[folder, names] :
         {std::pair {std::string("oeminfo"), oeminfo}, std::pair {std::string("nv"), nv}}) {
        for (const std::string &name : names) {
            batch.Plan(folder + "/" + name, std::nullopt);
            ++result.removedItems;
        }
    }
    auto text = [](const std::string &value) { return Bytes(value.begin(), value.end()); };
    std::string parameters;
    for (const auto &parameter : options.parameters) parameters += parameter + "\n";
    batch.Plan("security/version", text(std::to_string(options.version) + "\n"));
    batch.Plan("security/hun", hun);
    batch.Plan("security/hun-length", text(std::to_string(hunLength) + "\n"));
    batch.Plan("parameters", text(parameters));
    // Last: the public key is what makes the directory a device.
    batch.Plan("security/public.pem", text(publicPem));
    for (const char *folder : {"security", "oeminfo", "nv"}) device.OpenFolder(folder, true);
    batch.Apply();
    batch.Commit();
    g_device = dir;
    return result;
}

std::string DevicePublicKey()
{
    auto dir = zuvsim::DeviceDir();
    if (!dir) throw Failure {"no device is in use"};
    return LoadPublicKey(*dir + "/security/public.pem");
}

}  // namespace facdata
