/* System parameter service. */
#ifndef BEGETUTIL_H
#define BEGETUTIL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Copies the parameter's value (or `def` when it is not set) with its NUL into `value`;
 * returns the value's length, negative on failure or when it does not fit `len`. */
int GetParameter(const char *key, const char *def, char *value, uint32_t len);

#ifdef __cplusplus
}
#endif

#endif
