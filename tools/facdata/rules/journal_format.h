// The journal's text: one JSON document naming the batch and, for every item, its path
// under the device folder and its contents before and after the batch (hex, or null for
// an absent item). Read back through a checked schema: every key is looked up and its type
// checked before use, so that a journal planted or cut short is refused, never misread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace facdata {

inline constexpr int kJournalVersion = 1;
// The journal's file, in the folder whose batch it records.
inline constexpr const char *kJournalFileName = "facdata.journal";
// A station's batch id: 16 bytes, as hex.
inline constexpr size_t kBatchIdHexLen = 32;
// The device an agent's journal is of: its 32-byte hun, as hex.
inline constexpr size_t kDeviceIdHexLen = 64;
// The one batch that lays out a device writes its key, hun and settings.
inline constexpr std::string_view kLayoutBatch = "init";

struct JournalEntry {
    std::string relative;
    std::optional<std::vector<uint8_t>> before;
    std::optional<std::vector<uint8_t>> after;
};

struct JournalDoc {
    std::string batch;
    std::string id;  // the station's batch id (hex) of an agent's batch; empty for the tool's own
    std::vector<JournalEntry> entries;
    // The hun of the device the batch is on (64 hex digits); empty in the tool's
    // own journals and in those of agents that did not write one.
    std::string device {};
};

// Whether `relative` names one of a device's own files: "oeminfo/NAME", "nv/NAME",
// "security/NAME" or "parameters".
bool IsDevicePath(std::string_view relative);
// Whether only a layout writes it: the security service's files and the parameters.
bool IsLayoutPath(std::string_view relative);

std::string JournalText(const JournalDoc &doc);
// Throws Failure saying what is wrong: not JSON, a key missing or of the wrong type, a
// path that is no file of the device, or a layout's file in a batch other than a layout.
JournalDoc ParseJournal(std::string_view text);

}  // namespace facdata
