/* Bounds-checked memory and string routines. Each takes the destination's capacity;
 * on an error the destination is left unchanged, except that strncpy_s may clear
 * its first byte. */
#ifndef SEC_SHARED_H
#define SEC_SHARED_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#ifndef EOK
#define EOK 0
#endif
#define SEC_EINVAL 22   /* a null pointer or an impossible capacity */
#define SEC_ERANGE 34   /* the capacity is too small */
#define SEC_EOVERLAP 54 /* source and destination overlap */

/* Largest capacity the routines accept; a larger one is taken for a bad argument. */
#define SEC_MEM_MAX_LEN ((size_t)0x7fffffffUL)

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
int memset_s(void *dest, size_t destMax, int c, size_t count);
int strncpy_s(char *dest, size_t destMax, const char *src, size_t count);
/* The number of characters written, without the NUL; negative on failure. */
int sprintf_s(char *dest, size_t destMax, const char *format, ...) __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif
