// Every file of a folder the tool keeps (a simulated device's folder, an agent's state
// folder), reached relative to a descriptor of the folder and never through a symbolic
// link: whoever can write the folder can plant links, FIFOs, devices and directories in
// it, and none of them may lead a run outside the folder, hang it or make it read without
// end. The folder itself, as the operator names it, may be reached through links. Every
// file the tool itself replaces there is replaced here (PutFile, CreateTemp).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "common/handle.h"
#include "facdata/common/bytes.h"

namespace facdata {

// Larger than any item, setting or key file the tool stores.
inline constexpr size_t kMaxItemBytes = 64 * 1024;
// The journal holds two hex copies of each item of a batch.
inline constexpr size_t kMaxJournalBytes = 16u << 20;

// Modes of what the tool writes: items and settings are for every reader of the device;
// the journal and its temporary file hold old contents, so only their owner reads them.
inline constexpr mode_t kItemMode = 0644;
inline constexpr mode_t kPrivateMode = 0600;

// The temporary file of a replacement is named "<name>.tmp" and six characters.
bool IsTempName(std::string_view name);

// The device folder, held open for the life of the handle.
class DeviceFolder {
public:
    // Throws Failure when `dir` is no directory that can be opened.
    explicit DeviceFolder(std::string dir);

    const std::string &Path() const { return dir_; }
    int Fd() const { return fd_.get(); }
    // "DIR/relative", for messages.
    std::string Name(std::string_view relative) const;

    // A regular file's bytes, nothing when it is absent; throws Failure naming the path
    // when a link or anything but a regular file is there, or it holds more than `limit`.
    std::optional<Bytes> Read(std::string_view relative, size_t limit = kMaxItemBytes) const;
    // Whether anything is at `relative` (a link is not followed).
    bool Exists(std::string_view relative) const;
    // A sub folder ("oeminfo"), created first when asked; an invalid handle when it is
    // absent. Throws Failure when a link or anything but a directory is there.
    zuv::UniqueFd OpenFolder(std::string_view folder, bool create = false) const;
    // The names in a sub folder ("" for the device folder itself); none when it is absent.
    std::vector<std::string> Entries(std::string_view folder) const;
    // Throws Failure naming the first entry of the device's folders that is a link or not
    // a regular file (temporary files aside: they are removed, whatever they are).
    void CheckEntries() const;

private:
    std::string dir_;
    zuv::UniqueFd fd_;
};

// "oeminfo/51" as its folder ("oeminfo") and its name ("51"); "" for the folder itself.
std::pair<std::string, std::string> SplitPath(const std::string &relative);

// A new file beside the one it will replace, written but not yet synced; its folder is
// held open, so that it is renamed or removed there whatever the path names meanwhile.
struct TempFile {
    std::string target;  // for messages
    std::string name;    // the replaced file's name in its folder
    std::string temp;    // the temporary file's name there; empty once it took the place
    zuv::UniqueFd folder {-1};
    zuv::UniqueFd fd {-1};

    TempFile() = default;
    TempFile(TempFile &&) = default;
    TempFile &operator=(TempFile &&) = default;
    // Removed unless it took the file's place.
    ~TempFile();
    // Synced and closed: ready to replace the file. Throws Failure.
    void Sync();
    // Takes the file's place; false with errno set when the rename fails.
    bool Rename();
};

// "<name>.tmp" and six random characters beside `relative`, its folder made when missing,
// holding `bytes` with `mode` whatever the umask. Throws Failure.
TempFile CreateTemp(const DeviceFolder &folder, const std::string &relative, const Bytes &bytes, mode_t mode);
// Syncs the sub folder `sub` ("" for the folder itself). Throws Failure.
void SyncFolder(const DeviceFolder &folder, const std::string &sub);
// Removes a file; true when it is gone (or was never there), else errno says why.
bool RemoveIfThere(const DeviceFolder &folder, const std::string &relative);
// The same, throwing Failure when it is not gone.
void Remove(const DeviceFolder &folder, const std::string &relative);
// Replaces (or removes, for nothing) one file, durable when it returns: a temporary file
// synced, renamed into place, the folder synced.
void PutFile(const DeviceFolder &folder, const std::string &relative, const std::optional<Bytes> &contents,
             mode_t mode);

// What is at a path, for messages: "a symbolic link", "a FIFO", "a directory", ...
std::string KindOf(mode_t mode);

}  // namespace facdata
