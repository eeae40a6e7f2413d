/* zandrel: force-feedback device library. The exported C interface.
 *
 * Every call returns a status record: test `iserror` after each call; `description` holds the first
 * message followed by the trail of the layers it passed through, and `number` the error number (it
 * keeps the last error's number after a later success). Open a device with HAP_Open, start it with
 * HAP_StartServer, and release it with HAP_Close. */
#ifndef ZANDREL_H
#define ZANDREL_H

#include <stddef.h>
#include <stdint.h>

/* The library's version; the build, the pkg-config file, the CMake package and the Python package
 * take theirs from this line. */
#define ZANDREL_VERSION "0.1.0"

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

/* Opens the device named deviceName in the device file (a path; "\" in it is read as "/", on the
 * library's own copy: the caller's text is never written). *id must be NULL; it receives the
 * connection. The configuration file named there is sent to the server and the device description
 * read back. One in-process ("FunCall") device is open per process at a time: a second is refused
 * (12560) and the first goes on; serve further devices through haphost ("Socket"). A server that
 * sends no whole reply within the reply time-out (30 s; ZANDREL_REPLY_TIMEOUT_MS sets it) fails the
 * call with 12561 and every later request of that connection with 12562. */
ZANDREL_EXPORT HAP_Status *HAP_Open(Haptic_ID **id, const char *deviceName, const char *deviceFile);
/* Chooses the device file the way the programs do: given (a --devices option) when not NULL or
 * empty, else the environment variable ZANDREL_DEVICE_FILE, else the first that exists of
 * config/HAPTIC.DEV, ../config/HAPTIC.DEV, $XDG_CONFIG_HOME/zandrel/HAPTIC.DEV (default
 * ~/.config), /etc/zandrel/HAPTIC.DEV and the installed share/zandrel/config/HAPTIC.DEV. Writes
 * the path (at most size bytes with its end) to path; a file not found names every place looked. */
ZANDREL_EXPORT HAP_Status *HAP_FindDeviceFile(const char *given, char *path, size_t size);
/* Opens the device through its driver, registers the control types and starts the servo. */
ZANDREL_EXPORT HAP_Status *HAP_StartServer(Haptic_ID *id);
/* Removes the connection's controls, stops the servo, closes the device and releases the
 * connection; *id becomes NULL. Always returns a status without error. An in-process device still
 * open when the process leaves through exit() or a return from main is closed by the library's own
 * exit handling (zero force, port closed). Nothing of the library runs when the process is killed
 * (SIGKILL) or ends on a fatal signal it does not handle, nor after _exit() or quick_exit(): then
 * only the device's own packet watchdog stops the motors. */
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
/* Copies the instance index of the handle's control on the server into *index: the number the
 * index fields of other controls ("parent", "transform", "objectA", "objectB") take. */
ZANDREL_EXPORT HAP_Status *CNTR_GetControlIndex(Haptic_ID *id, HAP_Handle handle, uint16_t *index);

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

/* ---- Effects ----
 * An effect is one control; *effect empty creates it, a filled handle reconfigures it. Arrays hold
 * one float per powered axis unless stated; controlTypes and continuities one byte per axis. */

/* A pulse train per axis: magnitude for Duration of each period (0..1), sign alternating with Fade -1,
 * or scaled by Fade each period; Time -1 runs without end. */
ZANDREL_EXPORT HAP_Status *HAP_Vibration(Haptic_ID *id, HAP_Handle *effect, float time, const float *magnitudes,
                                         float duration, float fade, float frequency);
/* Loads count values into a sample table of tableLength values from editStart on. */
ZANDREL_EXPORT HAP_Status *HAP_SampleEdit(Haptic_ID *id, HAP_Handle *effect, uint16_t tableLength, uint16_t editStart,
                                          uint16_t count, const float *values);
/* Makes the sample a random source between minimum and maximum, new values at frequency. */
ZANDREL_EXPORT HAP_Status *HAP_SampleRandom(Haptic_ID *id, HAP_Handle *effect, float minimum, float maximum,
                                            float frequency);
/* Plays one sample per axis (samples: one handle per powered axis; at most 9 axes). */
ZANDREL_EXPORT HAP_Status *HAP_Play(Haptic_ID *id, HAP_Handle *effect, const HAP_Handle *samples, const float *times,
                                    const float *durations);
/* controlTypes: 'f' force, 'p' position, 'v' velocity, 'a' acceleration servo per axis. */
ZANDREL_EXPORT HAP_Status *HAP_PlayCntl(Haptic_ID *id, HAP_Handle *effect, const unsigned char *controlTypes,
                                        const float *scales, const float *exponents, const float *rampStarts,
                                        const float *rampEnds, const unsigned char *continuities);
ZANDREL_EXPORT HAP_Status *HAP_PlayMult(Haptic_ID *id, HAP_Handle *effect, const float *gains);
ZANDREL_EXPORT HAP_Status *HAP_PlayAdd(Haptic_ID *id, HAP_Handle *effect, const float *offsets);
/* Stores a named table of dim1 x dim2 values on the server (name: at most 19 characters); a zero
 * dimension deletes the table of that name. */
ZANDREL_EXPORT HAP_Status *HAP_LoadSample(Haptic_ID *id, const char *name, const float *values, uint16_t dim1,
                                          uint16_t dim2);
/* Stop (timing restarts on the next restart), pause (timing kept) and restart one effect or all of
 * the connection's effects. Controls that are not effects are left alone. */
ZANDREL_EXPORT HAP_Status *HAP_StopEffect(Haptic_ID *id, HAP_Handle *effect);
ZANDREL_EXPORT HAP_Status *HAP_PauseEffect(Haptic_ID *id, HAP_Handle *effect);
ZANDREL_EXPORT HAP_Status *HAP_RestartEffect(Haptic_ID *id, HAP_Handle *effect);
ZANDREL_EXPORT HAP_Status *HAP_StopAllEffects(Haptic_ID *id);
ZANDREL_EXPORT HAP_Status *HAP_PauseAllEffects(Haptic_ID *id);
ZANDREL_EXPORT HAP_Status *HAP_RestartAllEffects(Haptic_ID *id);
/* Removes one effect (and empties *effect), or every control of the connection (the application's
 * own handle variables then hold stale handles: set them to NULL before reusing them). */
ZANDREL_EXPORT HAP_Status *HAP_RemoveEffect(Haptic_ID *id, HAP_Handle *effect);
ZANDREL_EXPORT HAP_Status *HAP_RemoveAllEffects(Haptic_ID *id);

/* ---- Ready-made effects: each configures its effect and (re)starts it ---- */
ZANDREL_EXPORT HAP_Status *FFE_Vibration(Haptic_ID *id, HAP_Handle *effect, const float *magnitude, float frequency);
/* A force for duration seconds, then off. */
ZANDREL_EXPORT HAP_Status *FFE_Impulse(Haptic_ID *id, HAP_Handle *effect, const float *force, float duration);
/* A constant force until stopped. */
ZANDREL_EXPORT HAP_Status *FFE_Force(Haptic_ID *id, HAP_Handle *effect, const float *force);
/* Force -stiffness x (position - centre) per axis. */
ZANDREL_EXPORT HAP_Status *FFE_Spring(Haptic_ID *id, HAP_Handle *effect, const float *centre, const float *stiffness);
/* Force -damping x velocity per axis. */
ZANDREL_EXPORT HAP_Status *FFE_Damping(Haptic_ID *id, HAP_Handle *effect, const float *damping);
/* Force -mass x acceleration per axis. */
ZANDREL_EXPORT HAP_Status *FFE_Mass(Haptic_ID *id, HAP_Handle *effect, const float *mass);
/* Random buffeting: one random sample per axis played as a force. An empty *samples receives an
 * array of sample handles the library allocates (reused on later calls); it lives until
 * FFE_FreeSampleHandles or HAP_Close. */
ZANDREL_EXPORT HAP_Status *FFE_Buffet(Haptic_ID *id, HAP_Handle *effect, HAP_Handle **samples, const float *magnitude,
                                      float frequency);
/* Removes the sample controls of an FFE_Buffet array and releases the array; *samples becomes NULL. */
ZANDREL_EXPORT HAP_Status *FFE_FreeSampleHandles(Haptic_ID *id, HAP_Handle **samples);

/* ---- Composite effects ----
 * Each builder creates a small network of controls on its first call and stores a meta handle in
 * *meta (which must start NULL); later calls with that handle reconfigure the same network. The
 * handle belongs to the connection until FFE_MetaRemove or HAP_Close. Per-axis arrays hold one float
 * per powered axis; toggles count from 0. Forces are in normalized units whatever HAP_SetUnits chose. */
typedef struct HAP_Meta *HAP_MetaHandle;

/* On each press of toggle: a 15 Hz buzz on a decaying pulse, magnitude[a] at most, over duration s. */
ZANDREL_EXPORT HAP_Status *FFE_VibroKick(Haptic_ID *id, HAP_MetaHandle *meta, const float *magnitude, int16_t toggle,
                                         float duration);
/* On each press of toggle: one pulse of magnitude[a] rising at once and decaying over duration s. */
ZANDREL_EXPORT HAP_Status *FFE_Recoil(Haptic_ID *id, HAP_MetaHandle *meta, const float *magnitude, int16_t toggle,
                                      float duration);
/* A pulse on each press of toggle; with autofire, pulses repeat while the toggle is held. */
ZANDREL_EXPORT HAP_Status *FFE_MachineGun(Haptic_ID *id, HAP_MetaHandle *meta, const float *magnitude,
                                          int16_t toggle, float duration, unsigned char autofire);
/* A wall through point with the given normal and gains kp, kv per axis, its force times scale[a]. */
ZANDREL_EXPORT HAP_Status *FFE_Wall(Haptic_ID *id, HAP_MetaHandle *meta, const float *scale, const float *point,
                                    const float *normal, float kp, float kv);
/* A sine of frequency Hz on one axis, times scale, until stopped. */
ZANDREL_EXPORT HAP_Status *FFE_WaveAxis(Haptic_ID *id, HAP_MetaHandle *meta, int16_t axis, float scale,
                                        float frequency);
/* A sine of frequency Hz times magnitude[a], held duration s between 0.1 s ramps; plays at once. */
ZANDREL_EXPORT HAP_Status *FFE_VibrateAxes(Haptic_ID *id, HAP_MetaHandle *meta, const float *magnitude,
                                           float duration, float frequency);
/* Random force of up to magnitude per axis, new values at frequency Hz, for duration s; plays at once. */
ZANDREL_EXPORT HAP_Status *FFE_TimedBuffet(Haptic_ID *id, HAP_MetaHandle *meta, float magnitude, float duration,
                                           float frequency);
/* One pulse of magnitude over duration s pointing angle degrees from axis 1 towards axis 0. */
ZANDREL_EXPORT HAP_Status *FFE_DirectionForce(Haptic_ID *id, HAP_MetaHandle *meta, int16_t angle, float magnitude,
                                              float duration);
/* FFE_DirectionForce with a 15 Hz buzz. */
ZANDREL_EXPORT HAP_Status *FFE_Collide(Haptic_ID *id, HAP_MetaHandle *meta, int16_t angle, float magnitude,
                                       float duration);
/* Plays a loaded sample on every axis times scale[a]/128; rate is a period (usePeriod 1) or a frequency. */
ZANDREL_EXPORT HAP_Status *FFE_PlaySample(Haptic_ID *id, HAP_MetaHandle *meta, const char *sampleName,
                                          const float *scale, unsigned char loop, unsigned char usePeriod,
                                          float rate);
/* Plays the sample from its start on each press of toggle, times scale[a] (not divided). */
ZANDREL_EXPORT HAP_Status *FFE_PlaySamButton(Haptic_ID *id, HAP_MetaHandle *meta, int16_t toggle,
                                             const char *sampleName, const float *scale, unsigned char loop,
                                             unsigned char usePeriod, float rate);
/* Starts every control of the effect, restarting its clock: the effect plays from its beginning. */
ZANDREL_EXPORT HAP_Status *FFE_MetaStart(Haptic_ID *id, HAP_MetaHandle meta);
/* Stops every control of the effect; its settings stay for FFE_MetaStart. */
ZANDREL_EXPORT HAP_Status *FFE_MetaStop(Haptic_ID *id, HAP_MetaHandle meta);
/* Removes the effect's controls, releases the record and empties *meta. */
ZANDREL_EXPORT HAP_Status *FFE_MetaRemove(Haptic_ID *id, HAP_MetaHandle *meta);
/* Loads a sample from a text file: a line with the count, then one value per line (18 characters
 * at most). A file that is short, or holds a line that is not a number, loads nothing. */
ZANDREL_EXPORT HAP_Status *FFE_LoadSampleFile(Haptic_ID *id, const char *fileName, const char *sampleName);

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
