/* OEM-info store: plain items by main id, reusable items by main id and sub id. */
#ifndef OEMINFO_SHARED_H
#define OEMINFO_SHARED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 and the item's size in *totalByte (0 when the item is absent or empty). */
int32_t OeminfoGetInfo(uint32_t mainId, uint32_t *totalBlck, uint32_t *totalByte);
/* 0 and `length` bytes of the item from its start, zero past its end. */
int32_t OeminfoRead(uint32_t mainId, uint32_t length, uint8_t *buf);
/* 0 and the sub-item's size; exactly OEMINFO_REUSE_NO_DATA when it holds no data. */
int32_t OeminfoGetInfoForReuse(uint32_t mainId, int32_t subId, uint32_t *totalByte);
int32_t OeminfoReadForReuse(uint32_t mainId, int32_t subId, uint32_t length, uint8_t *buf);
/* 0: the item now holds these `length` bytes. A length of 0 empties it (it then reads as
 * absent, size 0) and `buf` may be NULL: the library never writes 0 bytes, the factory
 * agent's rollback does, to give back an item that was empty before its batch. */
int32_t OeminfoWrite(uint32_t mainId, uint32_t length, const uint8_t *buf);
/* 0: the sub-item now holds exactly these `length` bytes. A length of 0 empties it (it
 * then reads as OEMINFO_REUSE_NO_DATA), as for OeminfoWrite. */
int32_t OeminfoWriteForReuse(uint32_t mainId, int32_t subId, uint32_t length, const uint8_t *buf);
/* `size` is the size of *age (4); an age of 0 means never written. */
int32_t OeminfoGetAge(uint32_t mainId, uint32_t size, uint32_t *age);

#define OEMINFO_REUSE_NO_DATA (-2)

#ifdef __cplusplus
}
#endif

#endif
