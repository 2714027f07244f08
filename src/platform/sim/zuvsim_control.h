/* Control of the simulated platform services, for tests and tools on a host.
 * Nothing here exists on a device. */
#ifndef ZUVSIM_CONTROL_H
#define ZUVSIM_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
#include <string>
#include <vector>
extern "C" {
#endif

/* Every platform call that can be counted or made to fail. */
typedef enum ZuvSimCall {
    ZUV_SIM_OEMINFO_GET_INFO,
    ZUV_SIM_OEMINFO_READ,
    ZUV_SIM_OEMINFO_GET_INFO_FOR_REUSE,
    ZUV_SIM_OEMINFO_READ_FOR_REUSE,
    ZUV_SIM_OEMINFO_WRITE_FOR_REUSE,
    ZUV_SIM_OEMINFO_GET_AGE,
    ZUV_SIM_NV_READ,
    ZUV_SIM_NV_WRITE,
    ZUV_SIM_LSA_IS_VERSION,
    ZUV_SIM_LSA_GET_HUN_LENGTH,
    ZUV_SIM_LSA_GET_HUN_BY_LENGTH,
    ZUV_SIM_LSA_CHECK_PKCS1,
    ZUV_SIM_LSA_CHECK_PSS,
    ZUV_SIM_LSA_PUBLIC_DECRYPT,
    ZUV_SIM_GET_PARAMETER,
    ZUV_SIM_MEMCPY_S,
    ZUV_SIM_MEMSET_S,
    ZUV_SIM_STRNCPY_S,
    ZUV_SIM_SPRINTF_S,
    ZUV_SIM_LOG,
    ZUV_SIM_OEMINFO_WRITE,
    ZUV_SIM_CALL_KINDS
} ZuvSimCall;

/* Every call of a kind can also be made to fail from outside a program: ZUV_SIM_FAIL
 * holds "NAME[=RESULT],..." with the names below without their ZUV_SIM_ prefix
 * (for example "LSA_CHECK_PSS,LSA_CHECK_PKCS1"); the result defaults to -1. */

/* Makes `call` return `result` without doing anything: the first `skip` calls from now
 * pass, then `times` calls fail (a negative `times`: every later call). */
void ZuvSimFailCall(ZuvSimCall call, int32_t result, uint32_t skip, int32_t times);
void ZuvSimClearFaults(void);
/* Calls made since the last reset, failed ones included. */
uint32_t ZuvSimCallCount(ZuvSimCall call);
void ZuvSimResetCounts(void);

/* The version the security service's version query answers with, in place of the
 * device's security/version file, until cleared. A fault set on LSA_IS_VERSION still
 * comes first. */
void ZuvSimSetServiceVersion(int32_t version);
void ZuvSimClearServiceVersion(void);

#ifdef __cplusplus
}

namespace zuvsim {

/* One call of the log service, as it was made. */
struct LogRecord {
    uint32_t type;
    uint32_t level;
    uint32_t domain;
    std::string tag;
    uint32_t dictId;
    uint32_t offset;
    std::string format;  /* the format text as passed */
    std::string message; /* the formatted message, without its final line feed */
};

/* With echo off, lines that would go to standard error are dropped (a ZUV_LOG_FILE
 * still receives them); a program that captures the lines shows them itself. */
void EchoLogs(bool on);
/* With the notice off, the services do not say on standard error that ZUV_DEVICE_DIR is
 * unset or names no directory: for a program that names the device it lacks itself, or
 * that runs commands needing none. */
void SayMissingDevice(bool on);
/* While capture is on, every log call is also kept in memory. */
void CaptureLogs(bool on);
std::vector<LogRecord> TakeLogs();

}  // namespace zuvsim
#endif

#endif
