// All-or-nothing writes to a device, also across a crash: a batch is recorded in a
// journal beside the items (what each item held and will hold) before its first
// replacement, and the next run that touches the device finishes it or rolls it back.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "facdata/common/bytes.h"
#include "facdata/common/device_files.h"
#include "facdata/rules/journal_format.h"
#include "facdata/rules/recovery.h"

namespace facdata {

// Whether the device holds a journal of an interrupted batch.
bool HasJournal(const std::string &dir);
// Whether that journal is of an interrupted layout (init), which replaces the folder's
// files itself. Throws Failure when the journal cannot be read.
bool HasLayoutJournal(const std::string &dir);
// Whether the device holds temporary files of interrupted writes.
bool HasTemps(const std::string &dir);
// Under the device's exclusive lock: removes temporary files of interrupted writes and,
// when a journal is there, keeps a batch whose items all hold their new contents or puts
// back the old contents of every item; then removes the journal. Nothing when there was
// neither. Throws Failure (changing nothing more) when the journal cannot be read.
std::optional<Recovery> RecoverDevice(const std::string &dir);
// Under the device's exclusive lock: removes the temporary files of interrupted writes
// alone (a simulated service killed inside a write leaves its own); nothing when there
// were none.
std::optional<Recovery> RemoveTempFiles(const std::string &dir);

// A set of replacements of files under a device directory, relative paths such as
// "oeminfo/51", "nv/192" or "security/hun". Needs the device's exclusive lock.
class Batch {
public:
    Batch(std::string dir, std::string what);
    // Rolls back a batch applied and neither committed nor rolled back.
    ~Batch();
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

    // The item at `relative` is to hold `after`, or to be removed when nothing; what it
    // holds now is read here.
    void Plan(const std::string &relative, std::optional<Bytes> after);
    size_t Size() const { return changes_.size(); }

    // Journal, then every new file written and synced, then every replacement, then the
    // folders synced. A failure restores what was already replaced and throws Failure.
    void Apply();
    // The same for one replacement another party makes (the library's own writers):
    // journal, `write`, then a check that every item holds what was planned.
    void ApplyWith(const std::function<void()> &write);
    // Puts back what every item held before and removes the journal.
    void RollBack();
    // The batch stands: the journal goes.
    void Commit();

private:
    using Change = JournalEntry;

    std::string JournalText() const;
    // After the journal's rename: made durable before the first replacement.
    void JournalInPlace();
    void WriteJournal();
    void DropJournal();

    std::string dir_;
    DeviceFolder device_;
    std::string what_;
    std::vector<Change> changes_;
    bool open_ = false;  // journaled, neither committed nor rolled back
};

}  // namespace facdata
