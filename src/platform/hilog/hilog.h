/* Platform log service. Formats mark each argument "%{public}". */
#ifndef HILOG_H
#define HILOG_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOG_TYPE_CORE 3u
#define LOG_LEVEL_DEBUG 3u
#define LOG_LEVEL_INFO 4u
#define LOG_LEVEL_WARN 5u
#define LOG_LEVEL_ERROR 6u
#define LOG_LEVEL_FATAL 7u

/* `dictId` names the caller's dictionary of formats and `offset` the format within it. */
int HiLogPrintDictNew(uint32_t type, uint32_t level, uint32_t domain, const char *tag, uint32_t dictId, uint32_t offset,
                      const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif
