// Internals shared by the simulated services: where the device lives and how its
// files are read and replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "zuvsim_control.h"

namespace zuvsim {

// The device directory named by ZUV_DEVICE_DIR, read at every call; empty when the
// variable is unset or does not name a directory.
std::optional<std::string> DeviceDir();

// What a look at a file of the device found.
enum class FileState {
    kFound,
    kAbsent,    // not there, or not a regular file
    kNoDevice,  // ZUV_DEVICE_DIR does not name a directory
    kFailed,    // there, but it could not be read (or is larger than asked for, or is
                // reached through a link, which a device never holds)
};

// Every file below is named relative to the device folder ("oeminfo/51"). The folder is
// held open for every thread's calls and opened again only when ZUV_DEVICE_DIR names
// another, or when a file is not found and the name now leads to another folder (removed
// and made anew). Each thread keeps the files and item folders it used lately open: a call
// on the same name makes one stat beneath the folder and goes through the kept descriptor
// while the stat finds that very file, and opens it anew otherwise, in one call beneath the
// folder and never through a link. Every call reads the file's bytes afresh.

// The size of a regular file.
FileState StatDeviceFile(std::string_view relative, uint64_t *size);
// Up to `length` bytes from the file's start into `buf`, the count in `*got`. A short
// read is the file's end.
FileState ReadDeviceFile(std::string_view relative, uint8_t *buf, size_t length, size_t *got);
// The whole file, at most `limit` bytes.
FileState ReadDeviceFile(std::string_view relative, std::vector<uint8_t> &bytes, size_t limit = 1u << 20);
// The file opened for reading (non-blocking, so that a FIFO cannot hang the caller), with
// the device folder's name joined to `relative` in `*name`, for a caller that keys a cache
// on it. -1 with errno set: ENOENT for no file or no device, ELOOP or EXDEV for a link.
int OpenDeviceFile(std::string_view relative, std::string *name);
// The stat of `relative` beneath the device folder, its last component not followed (the
// folders on the way may be; a caller that trusts what it finds only when it is the very
// file it opened earlier needs no more), and the name as OpenDeviceFile gives it. -1 with
// errno set, ENOENT for no file or no device.
int StatDeviceName(std::string_view relative, struct stat *st, std::string *name);
// Decimal text of a small file's bytes ("2\n"); nothing when it is not a number.
std::optional<int64_t> ParseDecimal(const std::vector<uint8_t> &bytes);

// What an item's write does: the file replaced with `data` atomically and durably
// (temporary file, fsync, rename, fsync of its folder; the folders on the way made as
// needed), or for 0 bytes the file removed (an emptied item; no file is no failure).
// False, writing nothing, without a device, or when a link or anything but a regular file
// is in the item's place or on the way to it.
bool WriteOrEmpty(std::string_view relative, const uint8_t *data, size_t length);

// Counts the call and tells whether a fault is set for it; `*result` is then what the
// call must return.
bool Enter(ZuvSimCall call, int32_t *result);

// The version ZuvSimSetServiceVersion set, when one is set.
std::optional<int32_t> ServiceVersion();

// False while a program has turned the echo of log lines to standard error off.
bool LogsEchoed();

// Keeps a log call when capture is on; CapturingLogs() tells whether it is, so that a
// record is built only then.
bool CapturingLogs();
void RecordLog(LogRecord record);

}  // namespace zuvsim
