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

// Size of a regular file; nothing when it is absent or not a regular file.
std::optional<uint64_t> FileSize(const std::string &path);
// Up to `limit` bytes of a regular file; nothing when it cannot be read.
std::optional<std::vector<uint8_t>> ReadFileBytes(const std::string &path, size_t limit = 1u << 20);
// Fills `buf` with the file's first `length` bytes, zeros past its end.
bool ReadFileInto(const std::string &path, uint8_t *buf, size_t length);
// Decimal text of a small file ("2\n"); nothing when absent or not a number.
std::optional<int64_t> ReadDecimalFile(const std::string &path);
// Replaces the file with `data` atomically: temporary file, fsync, rename, and the
// folders on the way created as needed.
bool WriteFileAtomic(const std::string &path, const uint8_t *data, size_t length);

// Counts the call and tells whether a fault is set for it; `*result` is then what the
// call must return.
bool Enter(ZuvSimCall call, int32_t *result);

// False while a program has turned the echo of log lines to standard error off.
bool LogsEchoed();

// Keeps a log call when capture is on.
void RecordLog(LogRecord record);

}  // namespace zuvsim
