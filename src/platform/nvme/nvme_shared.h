/* NV store: items by number, read and written whole. */
#ifndef NVME_SHARED_H
#define NVME_SHARED_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define NV_OPERATION_WRITE 0u
#define NV_OPERATION_READ 1u

/* Reads or writes `length` bytes of NV item `nvNumber`; 0 on success, else a failure code.
 * A write of length 0 empties the item (a later read fails as absent) and `buf` may then
 * be NULL: the library never writes 0 bytes, the factory agent's rollback does, to give
 * back an item that was empty before its batch. A read needs `length` > 0. */
int32_t plixOperaNVWR(uint32_t operation, uint32_t nvNumber, const char *nvName, uint32_t length, uint8_t *buf);

#ifdef __cplusplus
}
#endif

#endif
