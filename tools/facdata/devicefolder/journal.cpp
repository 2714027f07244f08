/*
 * Replaces a set of files in a device folder as one unit, and settles a set that a killed run left
 * half done. A batch records the old and new contents of its files in a journal, then changes the
 * files one by one; removing the journal is what ends the batch. Recovery reads that journal back,
 * compares the files with it, and either lets the result stand or writes the old contents again.
 * Both need the device's exclusive lock, and both count their replacements in one process-wide
 * counter that drives the test crash hook.
 */
#include "facdata/devicefolder/journal.h"

#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "facdata/common/device_lock.h"
#include "facdata/agent/journal_services.h"
#include "facdata/common/errors.h"
#include "facdata/common/parallel.h"
#include "facdata/common/test_hooks.h"

namespace facdata {
namespace {

// The folders where the tool and the simulated services replace files.
constexpr const char *kFolders[] = {"", "oeminfo", "nv", "security"};
// Exit status of a run stopped by FACDATA_TEST_CRASH_AFTER, as a kill would leave it.
constexpr int kCrashExit = 137;
// Syncs mostly wait for the disk: one thread a file of a batch of some twenty.
constexpr size_t kMaxSyncThreads = 32;

// A total for the whole process, over all batches and recoveries, so a crash point is a position
// in the run and not in one batch.
long g_replacements = 0;

// _exit runs no destructors, so an open Batch does not roll itself back here and the journal stays
// on disk, as after a real kill.
void CrashPoint(long replacementsSoFar)
{
    if (testhooks::CrashAfter() == replacementsSoFar) ::_exit(kCrashExit);
}

// Counts first, then checks: with a crash point of 2 the process ends right after the second
// replacement.
void Replaced()
{
    CrashPoint(++g_replacements);
}

// Synced one by one they would wait for one disk flush each; side by side the file
// system flushes them together.
void SyncAll(std::vector<TempFile> &temps)
{
    // Each call works on its own element of the vector, which must not be resized meanwhile.
    InParallel(
        temps.size(), [&](size_t i) { temps[i].Sync(); }, kMaxSyncThreads, true);
}

}  // namespace

namespace {

// One replacement on its own, durable when it returns.
void ReplaceNow(const DeviceFolder &device, const std::string &relative, const std::optional<Bytes> &contents)
{
    PutFile(device, relative, contents, kItemMode);
    Replaced();
}

std::vector<std::string> Temps(const DeviceFolder &device)
{
    std::vector<std::string> temps;
    for (const char *folder : kFolders) {
        for (const std::string &name : device.Entries(folder)) {
            // The folder "" is the device folder itself and gets no slash: a temporary file x is
            // listed as "x" there and as "nv/x" in nv.
            if (IsTempName(name)) temps.push_back(*folder == '\0' ? name : std::string(folder) + "/" + name);
        }
    }
    return temps;
}

size_t RemoveTemps(const DeviceFolder &device)
{
    std::vector<std::string> temps = Temps(device);
    // A set, so that each folder is synced once: three files removed from nv and one from oeminfo
    // need two syncs.
    std::set<std::string> folders;
    for (const std::string &temp : temps) {
        Remove(device, temp);
        folders.insert(SplitPath(temp).first);
    }
    for (const std::string &folder : folders) SyncFolder(device, folder);
    return temps.size();
}

JournalDoc ReadJournal(const DeviceFolder &device)
{
    std::string path = device.Name(kJournalFileName);
    try {
        std::optional<Bytes> text = device.Read(kJournalFileName, kMaxJournalBytes);
        // Thrown inside the try, so a journal that vanished gets the same explanation as one that
        // does not parse.
        if (!text) throw Failure {"it is gone"};
        return ParseJournal(std::string_view(reinterpret_cast<const char *>(text->data()), text->size()));
    } catch (const Failure &e) {
        throw Failure {"the journal " + path + " of an interrupted batch cannot be read (" + e.message +
                       "); nothing was changed: check the device's items, then remove the journal"};
    }
}

}  // namespace

bool HasJournal(const std::string &dir)
{
    // lstat does not follow links, so even a dangling link under the journal's name counts as a
    // journal.
    struct stat st {};
    return ::lstat((dir + "/" + kJournalFileName).c_str(), &st) == 0;
}

bool HasLayoutJournal(const std::string &dir)
{
    if (!HasJournal(dir)) return false;
    return ReadJournal(DeviceFolder(dir)).batch == kLayoutBatch;
}

bool HasTemps(const std::string &dir)
{
    return !Temps(DeviceFolder(dir)).empty();
}

// A journal in the folder is neither read nor removed here.
std::optional<Recovery> RemoveTempFiles(const std::string &dir)
{
    if (!HoldsWriteLock(dir)) throw Failure {"a recovery of " + dir + " without its exclusive lock"};
    Recovery recovery;
    recovery.device = dir;
    recovery.tempsRemoved = RemoveTemps(DeviceFolder(dir));
    if (recovery.tempsRemoved == 0) return std::nullopt;
    return recovery;
}

std::optional<Recovery> RecoverDevice(const std::string &dir)
{
    if (!HoldsWriteLock(dir)) throw Failure {"a recovery of " + dir + " without its exclusive lock"};
    DeviceFolder device(dir);
    Recovery recovery;
    recovery.device = dir;
    bool found = device.Exists(kJournalFileName);
    // A journal that cannot be read, or that names what cannot be read back, is left as
    // it is, with everything it covers.
    JournalDoc journal;
    if (found) journal = ReadJournal(device);
    std::vector<std::optional<Bytes>> now;
    // One entry that does not hold its new contents is enough to undo the batch. With two entries,
    // the first replaced and the second not, the first is put back, the second is skipped, and
    // putBack is 1.
    recovery.completed = true;
    for (const JournalEntry &entry : journal.entries) {
        // Runs parallel to journal.entries and is used again by index below. An absent file reads
        // as nothing, which equals the `after` of a planned removal.
        now.push_back(device.Read(entry.relative));
        if (now.back() != entry.after) recovery.completed = false;
    }
    // The first change to the folder, made only once the journal and every file it names have been
    // read without a failure.
    recovery.tempsRemoved = RemoveTemps(device);
    if (!found) {
        if (recovery.tempsRemoved == 0) return std::nullopt;
        return recovery;
    }
    recovery.batch = journal.batch;
    recovery.items = journal.entries.size();
    // An agent's batch stands only when its outcome was recorded, whatever its items hold.
    if (!journal.id.empty()) recovery.completed = RecordedOutcome(dir, journal.id) == BatchResult::kCommitted;
    if (!recovery.completed) {
        for (size_t i = 0; i < journal.entries.size(); ++i) {
            // Files that already hold their old contents are skipped, so a recovery that is itself
            // killed can simply be run again.
            if (now[i] == journal.entries[i].before) continue;
            ReplaceNow(device, journal.entries[i].relative, journal.entries[i].before);
            ++recovery.putBack;
        }
        // Recorded while the journal still exists: a kill between the two steps leaves the
        // journal, and the next recovery repeats the rollback.
        if (!journal.id.empty()) RecordRolledBack(dir, journal.id);
    }
    // Last of all, since the journal is the only record of the old contents.
    Remove(device, kJournalFileName);
    SyncFolder(device, "");
    return recovery;
}

// device_ is built from dir_, so dir_ has to stay declared before it in the class.
Batch::Batch(std::string dir, std::string what) : dir_(std::move(dir)), device_(dir_), what_(std::move(what))
{
    if (!HoldsWriteLock(dir_)) throw Failure {"a write to " + dir_ + " without its exclusive lock"};
}

Batch::~Batch()
{
    if (!open_) return;
    // An exception leaving a destructor would end the process.
    try {
        RollBack();
    } catch (...) {
        // The journal stays: the next run on the device rolls the batch back.
    }
}

void Batch::Plan(const std::string &relative, std::optional<Bytes> after)
{
    if (!IsDevicePath(relative)) throw Failure {"a batch names " + relative + ", no file of the device"};
    // The old contents are fixed at this moment; a rollback returns to them, whatever happens to
    // the file before Apply.
    changes_.push_back({relative, device_.Read(relative), std::move(after)});
}

std::string Batch::JournalText() const
{
    // The qualified name reaches the free function, which this member would otherwise hide. The
    // empty id marks a batch that is not an agent's, so recovery judges it by the files' contents.
    std::string text = facdata::JournalText({what_, "", changes_});
    // The same limit that ReadJournal reads with, checked before anything is written.
    if (text.size() > kMaxJournalBytes) {
        throw Failure {"a batch of " + std::to_string(changes_.size()) + " item(s) is too large for the journal of " +
                       dir_};
    }
    return text;
}

void Batch::JournalInPlace()
{
    SyncFolder(device_, "");
    // From here on the destructor owes a rollback.
    open_ = true;
}

namespace {

void PutJournal(TempFile &journal)
{
    if (!journal.Rename()) throw Failure {"cannot write the journal " + journal.target + ": " + SystemReason()};
}

TempFile JournalTemp(const DeviceFolder &device, const std::string &text)
{
    return CreateTemp(device, kJournalFileName, Bytes(text.begin(), text.end()), kPrivateMode);
}

}  // namespace

void Batch::WriteJournal()
{
    TempFile journal = JournalTemp(device_, JournalText());
    // Synced before the rename, so that the journal's name never stands for half-written text
    // after a crash.
    journal.Sync();
    PutJournal(journal);
    JournalInPlace();
}

void Batch::DropJournal()
{
    Remove(device_, kJournalFileName);
    open_ = false;
}

void Batch::Apply()
{
    // One sync pass: the journal and every new file written, all synced at once, the
    // journal put in place, then the replacements and one sync of each folder.
    std::vector<TempFile> temps;
    // The journal has to be the first element: it is put in place through temps.front(), and the
    // new files are counted from index 1.
    temps.push_back(JournalTemp(device_, JournalText()));
    for (size_t i = 0; i < changes_.size(); ++i) {
        if (!changes_[i].after) continue;
        temps.push_back(CreateTemp(device_, changes_[i].relative, *changes_[i].after, kItemMode));
    }
    SyncAll(temps);
    PutJournal(temps.front());
    JournalInPlace();
    CrashPoint(g_replacements);

    std::set<std::string> folders;
    // Index of the next new file in temps; removals have none. For a write, a removal and a write,
    // temps holds the journal and two files, and next is 1, 2 and 2 at the three changes.
    size_t next = 1;
    for (size_t i = 0; i < changes_.size(); ++i) {
        const std::string &relative = changes_[i].relative;
        // The hook counts from 1: a value of 2 fails changes_[1].
        bool injected = static_cast<long>(i) + 1 == testhooks::FailingReplacement();
        bool ok = false;
        if (!injected) {
            ok = changes_[i].after ? temps[next].Rename() : RemoveIfThere(device_, relative);
        } else {
            // Gives SystemReason an error to report, as no system call was made.
            errno = EIO;
        }
        if (changes_[i].after) ++next;
        if (!ok) {
            // Built before any cleanup, which could overwrite errno.
            std::string message = "cannot replace " + device_.Name(relative) + ": " + SystemReason();
            temps.clear();
            try {
                // Only the changes before i are undone, as change i itself did not take place.
                for (size_t j = 0; j < i; ++j) ReplaceNow(device_, changes_[j].relative, changes_[j].before);
                DropJournal();
            } catch (const Failure &restore) {
                // When putting back fails, DropJournal is not reached: the journal stays and open_
                // is still true, so the destructor tries once more.
                throw Failure {message + "; putting back the items replaced before it failed too (" + restore.message +
                               "): the next run on the device rolls the batch back"};
            }
            throw Failure {message + "; the items replaced before it were put back"};
        }
        folders.insert(SplitPath(relative).first);
        Replaced();
    }
    // The batch is still open after this; without a Commit the destructor undoes it.
    for (const std::string &folder : folders) SyncFolder(device_, folder);
}

// Nothing is restored in here. When `write` or the check throws, open_ is still true and the
// destructor puts the items back. The whole of `write` counts as one replacement, however many
// items it changes.
void Batch::ApplyWith(const std::function<void()> &write)
{
    WriteJournal();
    CrashPoint(g_replacements);
    write();
    Replaced();
    for (const Change &change : changes_) {
        if (device_.Read(change.relative) != change.after) {
            throw Failure {"the write left " + change.relative + " other than planned; it was put back"};
        }
    }
}

// Reads each file again and rewrites only those that differ from their old contents.
void Batch::RollBack()
{
    for (const Change &change : changes_) {
        if (device_.Read(change.relative) != change.before) ReplaceNow(device_, change.relative, change.before);
    }
    DropJournal();
}

// Without a journal a later recovery has nothing to compare or undo, so this is the point of no
// return.
void Batch::Commit()
{
    DropJournal();
}

}  // namespace facdata
