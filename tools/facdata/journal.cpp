#include "journal.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_lock.h"
#include "errors.h"
#include "parallel.h"

namespace facdata {
namespace {

constexpr int kJournalVersion = 1;
constexpr std::string_view kTempMark = ".tmp";
constexpr size_t kTempSuffixLen = 6;  // mkostemp's XXXXXX
// The folders where the tool and the simulated services replace files.
constexpr const char *kFolders[] = {"", "oeminfo", "nv", "security"};
// Exit status of a run stopped by FACDATA_TEST_CRASH_AFTER, as a kill would leave it.
constexpr int kCrashExit = 137;
// Syncs mostly wait for the disk: one thread a file of a batch of some twenty.
constexpr size_t kMaxSyncThreads = 32;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    // Closes now, reporting the close's own failure.
    bool Close()
    {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

// A count from a test's environment; -1 when unset.
long TestCount(const char *name)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') return -1;
    char *end = nullptr;
    long n = std::strtol(text, &end, 10);
    return *end == '\0' && n >= 0 ? n : -1;
}

// FACDATA_TEST_CRASH_AFTER=N ends the run at once after its N-th replacement of an item
// (0: after the journal and the new files, before any replacement), as a crash would.
long CrashAfter()
{
    static const long after = TestCount("FACDATA_TEST_CRASH_AFTER");
    return after;
}

// FACDATA_TEST_FAIL_REPLACEMENT=N makes the N-th replacement of a batch fail as a full
// or failing disk would.
long FailingReplacement()
{
    static const long failing = TestCount("FACDATA_TEST_FAIL_REPLACEMENT");
    return failing;
}

long g_replacements = 0;

void CrashPoint(long replacementsSoFar)
{
    if (CrashAfter() == replacementsSoFar) ::_exit(kCrashExit);
}

void Replaced()
{
    CrashPoint(++g_replacements);
}

std::string Parent(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::optional<Bytes> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (errno == ENOENT) return std::nullopt;
        throw Failure {"cannot read " + path + ": " + SystemReason()};
    }
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw Failure {"cannot read " + path + ": " + SystemReason()};
    return bytes;
}

bool WriteAll(int fd, const Bytes &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// A new file beside the item it will replace, written but not yet synced.
struct Temp {
    std::string target;
    std::string path;
    std::unique_ptr<Fd> fd;

    Temp() = default;
    Temp(Temp &&) = default;
    Temp &operator=(Temp &&) = default;
    // Removed unless it took the item's place.
    ~Temp()
    {
        if (!path.empty()) ::unlink(path.c_str());
    }
    // Synced and closed: ready to replace the item.
    void Sync()
    {
        bool ok = ::fsync(fd->get()) == 0;
        ok = fd->Close() && ok;
        if (!ok) throw Failure {"cannot write " + target + ": " + SystemReason()};
    }
    // Takes the item's place.
    bool Rename()
    {
        if (::rename(path.c_str(), target.c_str()) != 0) return false;
        path.clear();
        return true;
    }
};

Temp CreateTemp(const std::string &target, const Bytes &bytes)
{
    std::string parent = Parent(target);
    if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) throw Failure {"cannot create " + parent + ": " + SystemReason()};
    Temp temp;
    temp.target = target;
    std::string path = target + std::string(kTempMark) + "XXXXXX";
    temp.fd = std::make_unique<Fd>(::mkostemp(path.data(), O_CLOEXEC));
    if (temp.fd->get() < 0) throw Failure {"cannot write " + target + ": " + SystemReason()};
    temp.path = path;
    if (!WriteAll(temp.fd->get(), bytes) || ::fchmod(temp.fd->get(), 0644) != 0) {
        throw Failure {"cannot write " + target + ": " + SystemReason()};
    }
    return temp;
}

// Synced one by one they would wait for one disk flush each; side by side the file
// system flushes them together.
void SyncAll(std::vector<Temp> &temps)
{
    InParallel(temps.size(), [&](size_t i) { temps[i].Sync(); }, kMaxSyncThreads, true);
}

void SyncFolder(const std::string &dir)
{
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0 || ::fsync(fd.get()) != 0) throw Failure {"cannot sync " + dir + ": " + SystemReason()};
}

void Remove(const std::string &path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw Failure {"cannot remove " + path + ": " + SystemReason()};
}

// One replacement on its own, durable when it returns.
void ReplaceNow(const std::string &path, const std::optional<Bytes> &contents)
{
    if (contents) {
        Temp temp = CreateTemp(path, *contents);
        temp.Sync();
        if (!temp.Rename()) throw Failure {"cannot replace " + path + ": " + SystemReason()};
    } else {
        Remove(path);
    }
    SyncFolder(Parent(path));
    Replaced();
}

bool IsTemp(std::string_view name)
{
    if (name.size() <= kTempMark.size() + kTempSuffixLen) return false;
    return name.substr(name.size() - kTempSuffixLen - kTempMark.size(), kTempMark.size()) == kTempMark;
}

size_t RemoveTemps(const std::string &dir)
{
    size_t removed = 0;
    for (const char *folder : kFolders) {
        std::string at = *folder == '\0' ? dir : dir + "/" + folder;
        std::unique_ptr<DIR, int (*)(DIR *)> handle(::opendir(at.c_str()), ::closedir);
        if (!handle) continue;
        std::vector<std::string> temps;
        while (dirent *entry = ::readdir(handle.get())) {
            if (IsTemp(entry->d_name)) temps.push_back(at + "/" + entry->d_name);
        }
        for (const std::string &temp : temps) {
            Remove(temp);
            ++removed;
        }
        if (!temps.empty()) SyncFolder(at);
    }
    return removed;
}

// A journal names only the device's own files.
bool IsDevicePath(const std::string &relative)
{
    if (relative.empty() || relative.front() == '/' || relative.find("..") != std::string::npos) return false;
    for (const char *folder : kFolders) {
        std::string prefix = std::string(folder) + "/";
        if (*folder != '\0' && relative.size() > prefix.size() && relative.compare(0, prefix.size(), prefix) == 0 &&
            relative.find('/', prefix.size()) == std::string::npos) {
            return true;
        }
    }
    return relative == "parameters";
}

nlohmann::json HexOrNull(const std::optional<Bytes> &bytes)
{
    return bytes ? nlohmann::json(HexOf(*bytes)) : nlohmann::json(nullptr);
}

std::optional<Bytes> BytesOrNothing(const nlohmann::json &value)
{
    if (value.is_null()) return std::nullopt;
    if (!value.is_string()) throw Failure {"not hex text"};
    try {
        return BytesOfHex(value.get<std::string>());
    } catch (const UsageError &e) {
        throw Failure {e.message};
    }
}

struct Entry {
    std::string relative;
    std::optional<Bytes> before;
    std::optional<Bytes> after;
};

std::vector<Entry> ParseJournal(const std::string &path, std::string &batch)
{
    std::optional<Bytes> text = ReadFile(path);
    nlohmann::json doc = text ? nlohmann::json::parse(text->begin(), text->end(), nullptr, false) : nlohmann::json();
    std::vector<Entry> entries;
    try {
        if (!doc.is_object() || doc.value("version", 0) != kJournalVersion || !doc["batch"].is_string() ||
            !doc["items"].is_array()) {
            throw Failure {"not a journal of this tool"};
        }
        batch = doc["batch"].get<std::string>();
        for (const nlohmann::json &item : doc["items"]) {
            if (!item.is_object() || !item["path"].is_string() || !IsDevicePath(item["path"].get<std::string>())) {
                throw Failure {"an item names no file of the device"};
            }
            entries.push_back({item["path"].get<std::string>(), BytesOrNothing(item["before"]), BytesOrNothing(item["after"])});
        }
    } catch (const Failure &e) {
        throw Failure {"the journal " + path + " of an interrupted batch cannot be read (" + e.message +
                       "); nothing was changed: check the device's items, then remove the journal"};
    }
    return entries;
}

}  // namespace

bool HasJournal(const std::string &dir)
{
    struct stat st {};
    return ::lstat((dir + "/" + kJournalFileName).c_str(), &st) == 0;
}

std::optional<Recovery> RecoverDevice(const std::string &dir)
{
    if (!HoldsWriteLock(dir)) throw Failure {"a recovery of " + dir + " without its exclusive lock"};
    Recovery recovery;
    recovery.device = dir;
    std::string journal = dir + "/" + kJournalFileName;
    bool found = HasJournal(dir);
    std::vector<Entry> entries;
    // A journal that cannot be read is left as it is, with everything it covers.
    if (found) entries = ParseJournal(journal, recovery.batch);
    recovery.tempsRemoved = RemoveTemps(dir);
    if (!found) {
        if (recovery.tempsRemoved == 0) return std::nullopt;
        return recovery;
    }
    recovery.items = entries.size();
    std::vector<std::optional<Bytes>> now;
    recovery.completed = true;
    for (const Entry &entry : entries) {
        now.push_back(ReadFile(dir + "/" + entry.relative));
        if (now.back() != entry.after) recovery.completed = false;
    }
    if (!recovery.completed) {
        for (size_t i = 0; i < entries.size(); ++i) {
            if (now[i] == entries[i].before) continue;
            ReplaceNow(dir + "/" + entries[i].relative, entries[i].before);
            ++recovery.putBack;
        }
    }
    Remove(journal);
    SyncFolder(dir);
    return recovery;
}

nlohmann::json RecoveryJson(const Recovery &recovery)
{
    nlohmann::json doc = {{"device", recovery.device}, {"temporaryFilesRemoved", recovery.tempsRemoved}};
    if (recovery.items == 0 && recovery.batch.empty()) {
        doc["action"] = "cleaned";
        return doc;
    }
    doc["batch"] = recovery.batch;
    doc["action"] = recovery.completed ? "completed" : "rolled back";
    doc["items"] = recovery.items;
    doc["putBack"] = recovery.putBack;
    return doc;
}

std::string RecoveryText(const Recovery &recovery)
{
    std::string temps = std::to_string(recovery.tempsRemoved) + " temporary file(s) of interrupted writes removed";
    if (recovery.items == 0 && recovery.batch.empty()) return temps;
    std::string items = std::to_string(recovery.items) + " item(s)";
    if (recovery.completed) {
        return "an interrupted " + recovery.batch + " batch of " + items + " had replaced all of them: completed; " + temps;
    }
    return "an interrupted " + recovery.batch + " batch of " + items + " rolled back (" + std::to_string(recovery.putBack) +
           " put back as they were before it); " + temps;
}

Batch::Batch(std::string dir, std::string what) : dir_(std::move(dir)), what_(std::move(what))
{
    if (!HoldsWriteLock(dir_)) throw Failure {"a write to " + dir_ + " without its exclusive lock"};
}

Batch::~Batch()
{
    if (!open_) return;
    try {
        RollBack();
    } catch (...) {
        // The journal stays: the next run on the device rolls the batch back.
    }
}

void Batch::Plan(const std::string &relative, std::optional<Bytes> after)
{
    changes_.push_back({relative, ReadFile(dir_ + "/" + relative), std::move(after)});
}

std::string Batch::JournalText() const
{
    nlohmann::json items = nlohmann::json::array();
    for (const Change &change : changes_) {
        items.push_back({{"path", change.relative}, {"before", HexOrNull(change.before)}, {"after", HexOrNull(change.after)}});
    }
    return nlohmann::json {{"version", kJournalVersion}, {"batch", what_}, {"items", items}}.dump() + "\n";
}

void Batch::JournalInPlace()
{
    SyncFolder(dir_);
    open_ = true;
}

namespace {

void PutJournal(Temp &journal)
{
    if (!journal.Rename()) throw Failure {"cannot write the journal " + journal.target + ": " + SystemReason()};
}

}  // namespace

void Batch::WriteJournal()
{
    std::string text = JournalText();
    Temp journal = CreateTemp(dir_ + "/" + kJournalFileName, Bytes(text.begin(), text.end()));
    journal.Sync();
    PutJournal(journal);
    JournalInPlace();
}

void Batch::DropJournal()
{
    Remove(dir_ + "/" + kJournalFileName);
    open_ = false;
}

void Batch::Apply()
{
    // One sync pass: the journal and every new file written, all synced at once, the
    // journal put in place, then the replacements and one sync of each folder.
    std::vector<Temp> temps;
    std::string text = JournalText();
    temps.push_back(CreateTemp(dir_ + "/" + kJournalFileName, Bytes(text.begin(), text.end())));
    for (size_t i = 0; i < changes_.size(); ++i) {
        if (!changes_[i].after) continue;
        temps.push_back(CreateTemp(dir_ + "/" + changes_[i].relative, *changes_[i].after));
    }
    SyncAll(temps);
    PutJournal(temps.front());
    JournalInPlace();
    CrashPoint(g_replacements);

    std::set<std::string> folders;
    size_t next = 1;
    for (size_t i = 0; i < changes_.size(); ++i) {
        std::string path = dir_ + "/" + changes_[i].relative;
        bool injected = static_cast<long>(i) + 1 == FailingReplacement();
        bool ok = false;
        if (!injected) {
            ok = changes_[i].after ? temps[next].Rename() : ::unlink(path.c_str()) == 0 || errno == ENOENT;
        } else {
            errno = EIO;
        }
        if (changes_[i].after) ++next;
        if (!ok) {
            std::string message = "cannot replace " + path + ": " + SystemReason();
            temps.clear();
            try {
                for (size_t j = 0; j < i; ++j) ReplaceNow(dir_ + "/" + changes_[j].relative, changes_[j].before);
                DropJournal();
            } catch (const Failure &restore) {
                throw Failure {message + "; putting back the items replaced before it failed too (" + restore.message +
                               "): the next run on the device rolls the batch back"};
            }
            throw Failure {message + "; the items replaced before it were put back"};
        }
        folders.insert(Parent(path));
        Replaced();
    }
    for (const std::string &folder : folders) SyncFolder(folder);
}

void Batch::ApplyWith(const std::function<void()> &write)
{
    WriteJournal();
    CrashPoint(g_replacements);
    write();
    Replaced();
    for (const Change &change : changes_) {
        if (ReadFile(dir_ + "/" + change.relative) != change.after) {
            throw Failure {"the write left " + change.relative + " other than planned; it was put back"};
        }
    }
}

void Batch::RollBack()
{
    for (const Change &change : changes_) {
        if (ReadFile(dir_ + "/" + change.relative) != change.before) ReplaceNow(dir_ + "/" + change.relative, change.before);
    }
    DropJournal();
}

void Batch::Commit()
{
    DropJournal();
}

}  // namespace facdata
