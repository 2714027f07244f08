// Signed items on the device: read the way a program on the device reads them, what
// they hold before a write, and their read-back after it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "facdata/rules/catalogue_rules.h"
#include "facdata/wire/read_results.h"
#include "facdata/agent/device_services.h"

namespace facdata {

// The OEM-info item a catalogue row is stored in.
StoreKey StoreKeyOf(const FacSignDataItem &row);

// Reads one item the way a program on the device would: its own reader where the
// library has one, the signed-record reader otherwise. An item that holds a verified
// record of a tag sharing it is absent for this tag.
ReadResult ReadSigned(const FacSignDataItem &row);

// What an item holds now, for the check before a write and its rollback: read through the
// signed-record reader, never from a cache, since another session may have written it
// after this one's last read. Its status, value and the tag that holds it, beside the
// stored bytes it was read from; which scheme verified, or why it was refused, is not
// looked for: a write shows neither.
struct CurrentItem {
    ReadResult read;
    std::optional<Bytes> stored;
};
CurrentItem ReadCurrent(const FacSignDataItem &row);

// A written item read back through the signed-record reader; refused when it verifies
// with another value than `value` (as stored).
ReadResult ReadBack(const FacSignDataItem &row, const Bytes &value);

}  // namespace facdata
