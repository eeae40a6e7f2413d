/* zandrel: force-feedback device library. The exported C interface. */
#ifndef ZANDREL_H
#define ZANDREL_H

#include <stdint.h>

#if defined(__GNUC__)
#define ZANDREL_EXPORT __attribute__((visibility("default")))
#else
#define ZANDREL_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The status record every call returns: the first message and its trail, the error number (kept
 * after a later success) and whether the call failed. */
typedef struct HAP_Status {
    char description[1000];
    int32_t number;
    int16_t iserror;
} HAP_Status;

/* Seconds on a clock that never goes back: the application's time function once one is installed,
 * else the monotonic clock. -1.0 when no clock can be read. */
ZANDREL_EXPORT double PF_GetTime(void);

/* Suspends the calling thread for the given seconds, truncated to whole milliseconds. */
ZANDREL_EXPORT void PF_Sleep(double seconds);

#ifdef __cplusplus
}
#endif

#endif
