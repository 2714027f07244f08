// OEM-info item 210: a reused item whose sub-items are 64-byte records of 8-byte fields.
#pragma once

#include <array>
#include <cstdint>

namespace zuv {

inline constexpr uint32_t kItem210 = 210;
inline constexpr uint32_t kRecord210Len = 64;
inline constexpr uint32_t kField210Len = 8;
inline constexpr uint32_t kLastField210Offset = kRecord210Len - kField210Len;

// A record and one zero byte after it, so that its text always ends inside the buffer.
using Record210 = std::array<uint8_t, kRecord210Len + 1>;

// 0 when the sub-item (-1: item 210 as a plain item) holds no data; -1 when it holds
// data or the index is invalid. Logs its verdict.
int32_t CheckOeminfoDataIsNull(int32_t subIdx);

// Reads a sub-item that must hold data into a zeroed record, logging under `caller`.
int32_t LoadRecord210(const char *caller, int32_t subIdx, Record210 &record);

// Places `len` bytes of `field` at `offset` (at most 8 taken; a shorter field is padded
// with zeros) and writes the record back whole, logging under `caller`.
int32_t StoreField210(const char *caller, int32_t subIdx, Record210 &record, uint32_t offset, const uint8_t *field,
                      uint32_t len);

// The record's text from `offset` on, for the success lines.
inline const char *Record210Text(const Record210 &record, uint32_t offset)
{
    return reinterpret_cast<const char *>(record.data() + offset);
}

}  // namespace zuv
