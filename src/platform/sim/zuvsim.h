// Internals shared by the simulated services: where the device lives and how its
// files are read and replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuvsim_control.h"

namespace zuvsim {

// The device directory named by ZUV_DEVICE_DIR, read at every call; empty when the
// variable is unset or does not name a directory.
std::optional<std::string> DeviceDir();
// DeviceDir() + "/" + relative, or nothing without a device.
std::optional<std::string> DevicePath(std::string_view relative);
// The same without looking at the directory, for reads: the helpers below look at it only
// when a file is not found, to tell an absent file from an absent device. Nothing when
// ZUV_DEVICE_DIR is unset.
std::optional<std::string> DeviceFilePath(std::string_view relative);

// What a look at a file of the device found.
enum class FileState {
    kFound,
    kAbsent,    // not there, or not a regular file
    kNoDevice,  // ZUV_DEVICE_DIR does not name a directory
    kFailed,    // there, but it could not be read (or is larger than asked for, or is
                // reached through a link, which a device never holds)
};

// One stat: the size of a regular file.
FileState StatDeviceFile(const std::string &path, uint64_t *size);
// Open and read, no stat: up to `length` bytes from the file's start into `buf`, the
// count in `*got`. A short read is the file's end.
FileState ReadDeviceFile(const std::string &path, uint8_t *buf, size_t length, size_t *got);
// The whole file, at most `limit` bytes.
FileState ReadDeviceFile(const std::string &path, std::vector<uint8_t> &bytes, size_t limit = 1u << 20);
// Decimal text of a small file's bytes ("2\n"); nothing when it is not a number.
std::optional<int64_t> ParseDecimal(const std::vector<uint8_t> &bytes);

// Replaces the file with `data` atomically: temporary file, fsync, rename, and the
// folders on the way created as needed; never through a link inside the device.
bool WriteFileAtomic(const std::string &path, const uint8_t *data, size_t length);
// Removes the regular file at `path` inside the device, never through a link; true when it
// is gone or was never there. A link or anything but a regular file there is not removed.
bool RemoveFile(const std::string &path);
// What an item's write does: WriteFileAtomic, or RemoveFile for 0 bytes (an emptied item);
// false, writing nothing, when a link or anything but a regular file is in the item's place.
bool WriteOrEmpty(const std::string &path, const uint8_t *data, size_t length);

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
