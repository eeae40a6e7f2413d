/* zandrel: force-feedback device library. The exported C interface.
 *
 * Every call returns a status record: test `iserror` after each call; `description` holds the first
 * message followed by the trail of the layers it passed through, and `number` the error number (it
 * keeps the last error's number after a later success). Open a device with HAP_Open, start it with
 * HAP_StartServer, and release it with HAP_Close. */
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

typedef struct HAP_Status {
    char description[1000];
    int32_t number;
    int16_t iserror;
} HAP_Status;

typedef struct Haptic_ID Haptic_ID;       /* an open connection to a device's server */
typedef struct ClientControl *HAP_Handle; /* a control on the server; NULL is the empty handle */

/* The device as the server describes it. The arrays hold one value per axis record (powered axes,
 * then valuators); the connection owns them until HAP_Close. In NORMALIZED units the powered axes
 * report -1 .. 1 and a maximum force of 1. */
typedef struct HAP_DeviceInfo {
    int16_t numToggles, numValuators, numAxes;
    float *axisMin, *axisMax, *axisMaxForce;
} HAP_DeviceInfo;

/* Servo timing statistics, copied from the connection's time control by HAP_Time. */
typedef struct HAP_TimeStats {
    float servoRate, servoAveragePeriod, servoSmallestPeriod, servoLargestPeriod, servoRateRecent,
        servoAveragePeriodRecent, timesHit, profile[11];
} HAP_TimeStats;

/* Unit systems. */
#define HAP_METRIC 0
#define HAP_NORMALIZED 1
#define HAP_NATIVE 2

/* ---- Connection and setup ---- */

/* Opens the device named deviceName in the device file (a path; "\" in it is turned into "/" in
 * place). *id must be NULL; it receives the connection. The configuration file named there is sent
 * to the server and the device description read back. */
ZANDREL_EXPORT HAP_Status *HAP_Open(Haptic_ID **id, const char *deviceName, char *deviceFile);
/* Opens the device through its driver, registers the control types and starts the servo. */
ZANDREL_EXPORT HAP_Status *HAP_StartServer(Haptic_ID *id);
/* Removes the connection's controls, stops the servo, closes the device and releases the
 * connection; *id becomes NULL. Always returns a status without error. */
ZANDREL_EXPORT HAP_Status *HAP_Close(Haptic_ID **id);
/* Sends one configuration line "name: value" to the server. */
ZANDREL_EXPORT HAP_Status *HAP_SendSetupLine(Haptic_ID *id, const char *name, const char *value);
ZANDREL_EXPORT HAP_Status *HAP_SetupLine(Haptic_ID *id, const char *name, const char *value);
/* Sends every line of a configuration file. */
ZANDREL_EXPORT HAP_Status *HAP_SendSetupFile(Haptic_ID *id, const char *fileName);
/* Asks the server for a configuration value; value must hold at least 1000 bytes. */
ZANDREL_EXPORT HAP_Status *HAP_GetSetupData(Haptic_ID *id, const char *name, char *value);
/* Fetches the device description again and hands out the connection's record. */
ZANDREL_EXPORT HAP_Status *HAP_GetDeviceInfo(Haptic_ID *id, HAP_DeviceInfo **info);
/* Chooses the unit system of controls created from now on (HAP_METRIC, HAP_NORMALIZED, HAP_NATIVE). */
ZANDREL_EXPORT HAP_Status *HAP_SetUnits(Haptic_ID *id, unsigned char units);
ZANDREL_EXPORT HAP_Status *HAP_GetUnits(Haptic_ID *id, unsigned char *units);
ZANDREL_EXPORT HAP_Status *HAP_SendConfig(Haptic_ID *id);
/* Discards the call trace and switches tracing off ("Trace: ON" in the configuration turns it on). */
ZANDREL_EXPORT HAP_Status *HAP_ClearTrace(Haptic_ID *id);
/* Appends the call trace to a text file. */
ZANDREL_EXPORT HAP_Status *HAP_PrintTrace(Haptic_ID *id, const char *fileName);
/* Cuts trailing decimal digits off text in place; 1 if it cut any. */
ZANDREL_EXPORT int16_t zdcStrip(char *text);

/* ---- Controls ----
 * A handle names a control instance on the server. Fields are named by element ("desForce2") or by
 * group ("desForce": the rest of the group from its first element). Values are the packed element
 * values (8-, 16-bit integers, 32-bit floats) in this machine's byte order. */

/* Creates an instance of the control type typeCode ("wFOR", "TIME97"); *handle must be NULL. */
ZANDREL_EXPORT HAP_Status *CNTR_InstControl(Haptic_ID *id, HAP_Handle *handle, const char *typeCode);
/* Removes the instance and empties *handle. */
ZANDREL_EXPORT HAP_Status *CNTR_DeInstControl(Haptic_ID *id, HAP_Handle *handle);
ZANDREL_EXPORT HAP_Status *CNTR_StartControl(Haptic_ID *id, HAP_Handle handle);
ZANDREL_EXPORT HAP_Status *CNTR_StopControl(Haptic_ID *id, HAP_Handle handle);
ZANDREL_EXPORT HAP_Status *CNTR_StartAllControls(Haptic_ID *id);
ZANDREL_EXPORT HAP_Status *CNTR_StopAllControls(Haptic_ID *id);
/* Queues a field for reading (at most 30 in a batch), sends the batch, and hands the values out in
 * the order they were queued, one per CNTR_PeekGet (*received set to 1 when an item was taken). */
ZANDREL_EXPORT HAP_Status *CNTR_PeekAdd(Haptic_ID *id, HAP_Handle handle, const char *name);
ZANDREL_EXPORT HAP_Status *CNTR_PeekSend(Haptic_ID *id);
ZANDREL_EXPORT HAP_Status *CNTR_PeekGet(Haptic_ID *id, void *values, uint16_t *byteLength, int16_t blocking,
                                        int16_t *received);
/* Reads one field at once; *byteLength receives the bytes copied into values. */
ZANDREL_EXPORT HAP_Status *CNTR_Peek(Haptic_ID *id, HAP_Handle handle, const char *name, uint16_t *byteLength,
                                     void *values);
/* Queues a field write (at most 1500 bytes in a batch) and sends the batch. */
ZANDREL_EXPORT HAP_Status *CNTR_PokeAdd(Haptic_ID *id, HAP_Handle handle, const char *name, const void *values);
ZANDREL_EXPORT HAP_Status *CNTR_PokeSend(Haptic_ID *id);
/* Writes one field at once. */
ZANDREL_EXPORT HAP_Status *CNTR_Poke(Haptic_ID *id, HAP_Handle handle, const char *name, const void *values);
/* Links a field to another control's field, copied every tick before the destination runs. With a
 * NULL source, sourceName is a device quantity: "TIME", "ELAPSED", "POSITION<n>", "VELOCITY<n>",
 * "ACCELERATION<n>", "FORCE<n>", "TOGGLE_STATE<n>", "TOGGLE_PRESS<n>", "TOGGLE_RELEASE<n>". */
ZANDREL_EXPORT HAP_Status *CNTR_PokeAddDSV(Haptic_ID *id, HAP_Handle dest, const char *destName, HAP_Handle source,
                                           const char *sourceName);
ZANDREL_EXPORT HAP_Status *CNTR_PokeRemoveDSV(Haptic_ID *id, HAP_Handle dest, const char *destName);
/* Copies the handle's type code into typeCode (at least 20 bytes); empty for an empty handle. */
ZANDREL_EXPORT HAP_Status *CNTR_GetControlTypeName(Haptic_ID *id, HAP_Handle handle, char *typeCode);

/* ---- Device I/O ----
 * Buffers hold one float per powered axis (positions, velocities, accelerations, forces), one per
 * valuator, or one byte per toggle, as HAP_DeviceInfo counts them: the calls copy as many elements
 * as the device has, so size the buffers from HAP_GetDeviceInfo. */
ZANDREL_EXPORT HAP_Status *HAP_GetPos(Haptic_ID *id, float *values);
ZANDREL_EXPORT HAP_Status *HAP_GetVel(Haptic_ID *id, float *values);
ZANDREL_EXPORT HAP_Status *HAP_GetAcc(Haptic_ID *id, float *values);
ZANDREL_EXPORT HAP_Status *HAP_GetForce(Haptic_ID *id, float *values);
ZANDREL_EXPORT HAP_Status *HAP_GetValuators(Haptic_ID *id, float *values);
/* states: the toggles as a bit set, 8 per byte; histories: per toggle, state changes since last read. */
ZANDREL_EXPORT HAP_Status *HAP_GetToggles(Haptic_ID *id, unsigned char *states, unsigned char *histories);
/* Commands per axis: an empty *handle creates the control into it, a filled one is reused. A new
 * control is off until started (HAP_RestartEffect). PutForce: force and duration (-1 unlimited);
 * PutPos/Vel/Acc: desired value and duration; PutKP/KV/KA: gain and exponent. */
ZANDREL_EXPORT HAP_Status *HAP_PutForce(Haptic_ID *id, HAP_Handle *handle, const float *first, const float *second);
ZANDREL_EXPORT HAP_Status *HAP_PutPos(Haptic_ID *id, HAP_Handle *handle, const float *first, const float *second);
ZANDREL_EXPORT HAP_Status *HAP_PutVel(Haptic_ID *id, HAP_Handle *handle, const float *first, const float *second);
ZANDREL_EXPORT HAP_Status *HAP_PutAcc(Haptic_ID *id, HAP_Handle *handle, const float *first, const float *second);
ZANDREL_EXPORT HAP_Status *HAP_PutKP(Haptic_ID *id, HAP_Handle *handle, const float *first, const float *second);
ZANDREL_EXPORT HAP_Status *HAP_PutKV(Haptic_ID *id, HAP_Handle *handle, const float *first, const float *second);
ZANDREL_EXPORT HAP_Status *HAP_PutKA(Haptic_ID *id, HAP_Handle *handle, const float *first, const float *second);
/* Homes (RESET) every axis record whose bit is set (bit i of byte i/8). */
ZANDREL_EXPORT HAP_Status *HAP_SetHome(Haptic_ID *id, const unsigned char *bits);
/* Homes one axis record (RESET) while the servo runs. */
ZANDREL_EXPORT HAP_Status *HAP_Home(Haptic_ID *id, int16_t axis);
/* Runs one servo tick when the servo driver is CLIENT; does nothing under other drivers. */
ZANDREL_EXPORT HAP_Status *HAP_DriveServo(Haptic_ID *id);
ZANDREL_EXPORT HAP_Status *HAP_DMO(Haptic_ID *id, int16_t on);
/* Replaces the servo clock by an application function returning seconds (for simulation and tests). */
ZANDREL_EXPORT HAP_Status *HAP_SetTimeCallback(double (*timeFunction)(void));
/* Reads the servo timing statistics into the connection's record and hands out its address. */
ZANDREL_EXPORT HAP_Status *HAP_Time(Haptic_ID *id, HAP_TimeStats **stats);

/* ---- Time ---- */

/* Seconds on a clock that never goes back: the application's time function once one is installed,
 * else the monotonic clock. -1.0 when no clock can be read. */
ZANDREL_EXPORT double PF_GetTime(void);
/* Suspends the calling thread for the given seconds, truncated to whole milliseconds. */
ZANDREL_EXPORT void PF_Sleep(double seconds);

#ifdef __cplusplus
}
#endif

#endif
