// Reading and commanding the device's axes, valuators and toggles, homing, driving the servo and
// the servo statistics, each a thin layer over the control access calls.
#include <cstdio>
#include <cstring>

#include "client/control_access.h"
#include "client/packet_exchange.h"
#include "client/setup.h"
#include "client/status.h"
#include "protocol/packet_layout.h"
#include "servo/pf_server.h"
#include "servo/pf_time.h"
#include "servo/server_lock.h"
#include "servo/servo_iterate.h"

namespace {

// Only the CLIENT driver is driven by the application. The test is the one the configuration's
// driver names allow: CLIENT is the only one with 'L' second (COMM, TIMER, THREAD).
bool ApplicationDrivesServo(const DeviceDesc &d) { return d.servo[0] != '\0' && d.servo[1] == 'L'; }


// Only records the error; callers add their own trail to the returned status.
HAP_Status *NullValues(Haptic_ID *id, const char *call) {
    return ZDC_SetError(id, 12541, "%s(NULL values)", call);
}

// Describes one read call. The member pointer names a slot in Haptic_ID rather than in one
// particular connection, so a single constant entry serves every connection.
struct Reading {
    const char *call, *type, *field, *trail;
    HAP_Handle Haptic_ID::*handle;
};

const Reading kPos{"HAP_GetPos", "wPOS", "Position", " :From HAP_GetPos ", &Haptic_ID::posCntl};
const Reading kVel{"HAP_GetVel", "wVEL", "Velocity", " :From HAP_GetVel ", &Haptic_ID::velCntl};
const Reading kAcc{"HAP_GetAcc", "wACC", "Acceleration", " :From HAP_GetAcc ", &Haptic_ID::accCntl};
const Reading kForce{"HAP_GetForce", "wFOR", "Force", " :From HAP_GetForce ", &Haptic_ID::forceCntl};
const Reading kValuators{"HAP_GetValuators", "wVAL", "Valuators", " :From HAP_GetValuators ", &Haptic_ID::valuatorCntl};

// Shared body of the five float readers. The first successful call on a connection creates the
// control and keeps its handle in the connection's slot; later calls go straight to the peek. The
// slot is emptied when the control is removed, so the next read creates a new one.
HAP_Status *Read(Haptic_ID *id, const Reading &r, float *values) {
    if (!id) return NullConnection(r.call);
    Trace(id, "%s(%d, %d)\n", r.call, TraceId(id), TraceId(values));
    ClearStatus(id);
    if (!values) return ZDC_Trail(NullValues(id, r.call), r.trail);
    // A reference, so that ZDC_Instantiate fills the connection's slot itself and not a local
    // copy.
    HAP_Handle &h = id->*r.handle;
    if (!h && Failed(ZDC_Instantiate(id, &h, r.type))) return ZDC_Trail(id->status, r.trail);
    // The length is received but not passed on, and values comes without a size, so the caller's
    // array must have room for the whole field.
    uint16_t length = 0;
    if (Failed(ZDC_Peek(id, h, r.field, &length, values))) return ZDC_Trail(id->status, r.trail);
    return id->status;
}

// Describes one command call: the control type to create when the handle is empty, and the two
// fields its arrays are poked into.
struct Command {
    const char *call, *type, *first, *second, *trail;
};

// Unlike Read, this keeps the control in the application's handle variable, not in a connection
// slot, so an application can hold several controls of one type. The null checks come before the
// instantiation, so a rejected call creates nothing.
HAP_Status *Put(Haptic_ID *id, const Command &c, HAP_Handle *handle, const float *first, const float *second) {
    if (!id) return NullConnection(c.call);
    Trace(id, "%s(%d, %d, %d, %d)\n", c.call, TraceId(id), TraceId(handle), TraceId(first), TraceId(second));
    ClearStatus(id);
    if (!handle || !first || !second) return ZDC_Trail(NullValues(id, c.call), c.trail);
    if (!*handle && Failed(ZDC_Instantiate(id, handle, c.type))) return ZDC_Trail(id->status, c.trail);
    // The second poke is skipped when the first fails, but a first poke that succeeded is not
    // undone when the second fails.
    if (Failed(ZDC_Poke(id, *handle, c.first, first)) || Failed(ZDC_Poke(id, *handle, c.second, second)))
        return ZDC_Trail(id->status, c.trail);
    return id->status;
}

// The text travels without its terminating zero, since strlen sets the payload size.
HAP_Status *SetupText(Haptic_ID *id, const char *text) {
    return ZDC_SendAndGetPacket(id, id->sendBuf, BuildRequest(id, kPacketSetup, text, std::strlen(text)));
}

} // namespace

extern "C" {

ZANDREL_EXPORT HAP_Status *HAP_GetPos(Haptic_ID *id, float *values) { return Read(id, kPos, values); }
ZANDREL_EXPORT HAP_Status *HAP_GetVel(Haptic_ID *id, float *values) { return Read(id, kVel, values); }
ZANDREL_EXPORT HAP_Status *HAP_GetAcc(Haptic_ID *id, float *values) { return Read(id, kAcc, values); }
ZANDREL_EXPORT HAP_Status *HAP_GetForce(Haptic_ID *id, float *values) { return Read(id, kForce, values); }
ZANDREL_EXPORT HAP_Status *HAP_GetValuators(Haptic_ID *id, float *values) { return Read(id, kValuators, values); }

// Separate from Read because it peeks two fields of one control, into byte arrays. Both arrays are
// required, and if the second peek fails the first array may already be filled.
ZANDREL_EXPORT HAP_Status *HAP_GetToggles(Haptic_ID *id, unsigned char *states, unsigned char *histories) {
    const char *trail = " :From HAP_GetToggles ";
    if (!id) return NullConnection("HAP_GetToggles");
    Trace(id, "HAP_GetToggles(%d, %d, %d)\n", TraceId(id), TraceId(states), TraceId(histories));
    ClearStatus(id);
    if (!states || !histories) return ZDC_Trail(NullValues(id, "HAP_GetToggles"), trail);
    if (!id->toggleCntl && Failed(ZDC_Instantiate(id, &id->toggleCntl, "wTOG"))) return ZDC_Trail(id->status, trail);
    uint16_t length = 0;
    if (Failed(ZDC_Peek(id, id->toggleCntl, "toggle", &length, states)) ||
        Failed(ZDC_Peek(id, id->toggleCntl, "toggleHistory", &length, histories)))
        return ZDC_Trail(id->status, trail);
    return id->status;
}

ZANDREL_EXPORT HAP_Status *HAP_PutForce(Haptic_ID *id, HAP_Handle *h, const float *first, const float *second) {
    return Put(id, {"HAP_PutForce", "wFOR", "desForce", "Time", " :From HAP_PutForce "}, h, first, second);
}
ZANDREL_EXPORT HAP_Status *HAP_PutPos(Haptic_ID *id, HAP_Handle *h, const float *first, const float *second) {
    return Put(id, {"HAP_PutPos", "wPOS", "desPosition", "Time", " :From HAP_PutPos "}, h, first, second);
}
ZANDREL_EXPORT HAP_Status *HAP_PutVel(Haptic_ID *id, HAP_Handle *h, const float *first, const float *second) {
    return Put(id, {"HAP_PutVel", "wVEL", "desVelocity", "Time", " :From HAP_PutVel "}, h, first, second);
}
ZANDREL_EXPORT HAP_Status *HAP_PutAcc(Haptic_ID *id, HAP_Handle *h, const float *first, const float *second) {
    return Put(id, {"HAP_PutAcc", "wACC", "desAcceleration", "Time", " :From HAP_PutAcc "}, h, first, second);
}
// Uses the same control type as HAP_PutPos but pokes other fields, so a handle filled by one call
// can be passed to the other. HAP_PutKV and HAP_PutKA pair with HAP_PutVel and HAP_PutAcc in the
// same way.
ZANDREL_EXPORT HAP_Status *HAP_PutKP(Haptic_ID *id, HAP_Handle *h, const float *first, const float *second) {
    return Put(id, {"HAP_PutKP", "wPOS", "Scale", "Exponent", " :From HAP_PutKP "}, h, first, second);
}
ZANDREL_EXPORT HAP_Status *HAP_PutKV(Haptic_ID *id, HAP_Handle *h, const float *first, const float *second) {
    return Put(id, {"HAP_PutKV", "wVEL", "Scale", "Exponent", " :From HAP_PutKV "}, h, first, second);
}
ZANDREL_EXPORT HAP_Status *HAP_PutKA(Haptic_ID *id, HAP_Handle *h, const float *first, const float *second) {
    return Put(id, {"HAP_PutKA", "wACC", "Scale", "Exponent", " :From HAP_PutKA "}, h, first, second);
}

// Turns a packed bit array into a setup line with one character per axis, lowest bit first. With
// 10 axes and bytes 0x05, 0x02, bits 0, 2 and 9 are set and the line is "Home: 1010000001". The
// caller must supply one byte for every eight axes, rounded up.
ZANDREL_EXPORT HAP_Status *HAP_SetHome(Haptic_ID *id, const unsigned char *bits) {
    if (!id) return NullConnection("HAP_SetHome");
    Trace(id, "HAP_SetHome(%d, %d)\n", TraceId(id), TraceId(bits));
    ClearStatus(id);
    if (!bits) return ZDC_Trail(NullValues(id, "HAP_SetHome"), " :From HAP_SetHome ");
    char text[kClientBufferSize];
    size_t n = std::snprintf(text, sizeof text, "Home: ");
    // The n + 1 bound keeps one byte free for the terminating zero written after the loop.
    for (uint16_t i = 0; i < id->deviceDesc.totalAxes && n + 1 < sizeof text; ++i)
        text[n++] = (bits[i / 8] >> (i % 8)) & 1 ? '1' : '0';
    text[n] = '\0';
    if (Failed(SetupText(id, text))) return ZDC_Trail(id->status, " :From HAP_SetHome ");
    return id->status;
}

ZANDREL_EXPORT HAP_Status *HAP_Home(Haptic_ID *id, int16_t axis) {
    if (!id) return NullConnection("HAP_Home");
    Trace(id, "HAP_Home(%d, %d)\n", TraceId(id), axis);
    ClearStatus(id);
    // Axes count from 0, so a device with 3 axes accepts 0 to 2; axis 2 sends "Home2: RESET".
    if (axis < 0 || axis >= id->deviceDesc.totalAxes)
        return ZDC_Trail(ZDC_SetError(id, 12529, "HAP_Home(Invalid axis number %hd)", axis), " :From HAP_Home ");
    char text[32];
    std::snprintf(text, sizeof text, "Home%d: RESET", axis);
    if (Failed(SetupText(id, text))) return ZDC_Trail(id->status, " :From HAP_Home ");
    return id->status;
}

// Runs one servo step. Over a packet connection the server is asked to do it; with kCommFunCall
// the servo is in this process and is iterated directly under the server lock.
ZANDREL_EXPORT HAP_Status *HAP_DriveServo(Haptic_ID *id) {
    if (!id) return NullConnection("HAP_DriveServo");
    ClearStatus(id);
    if (id->commType != kCommFunCall) {
        if (Failed(ZDC_SendAndGetPacket(id, id->sendBuf, BuildRequest(id, kPacketDrive, nullptr, 0))))
            return ZDC_Trail(ZDC_Trail(id->status, " :From ZDC_DriveServo "), " :From HAP_DriveServo ");
        return id->status;
    }
    // With another driver the servo is not stepped from here, so the call succeeds without doing
    // anything.
    if (!ApplicationDrivesServo(id->deviceDesc)) return id->status;
    ServerLock lock;
    if (!ServoIterateOnce()) {
        // The servo's error lives in the shared PF_ALL, so it is copied into the connection's
        // status while the lock is still held. The precision limits how much of the text is taken.
        ZDC_SetError(id, PF_ALL.errorNumber, "%.900s : ZDC_DriveServo(ServoIterateOnce failed)", PF_ALL.errorText);
        return ZDC_Trail(id->status, " :From HAP_DriveServo ");
    }
    return id->status;
}

// Any nonzero value sends "ON".
ZANDREL_EXPORT HAP_Status *HAP_DMO(Haptic_ID *id, int16_t on) {
    if (!id) return NullConnection("HAP_DMO");
    Trace(id, "HAP_DMO(%d, %d)\n", TraceId(id), on);
    ClearStatus(id);
    if (Failed(ZDC_SendSetupLine(id, "DMO", on ? "ON" : "OFF"))) return ZDC_Trail(id->status, " :From HAP_DMO");
    return id->status;
}

// Takes no connection, so there is no status of its own to return and the shared no-error one is
// used.
ZANDREL_EXPORT HAP_Status *HAP_SetTimeCallback(double (*timeFunction)(void)) {
    PF_SetTimeCallback(timeFunction);
    return SharedNoError();
}

// Refreshes id->timeStats field by field through the wTIM control, which is created on first use.
// The caller receives a pointer into the connection, not a copy: it must not outlive the
// connection, and the next call overwrites what it shows. A null stats still refreshes the
// figures.
ZANDREL_EXPORT HAP_Status *HAP_Time(Haptic_ID *id, HAP_TimeStats **stats) {
    const char *trail = " :From HAP_Time ";
    if (!id) return NullConnection("HAP_Time");
    ClearStatus(id);
    if (!id->timeCntl && Failed(ZDC_Instantiate(id, &id->timeCntl, "wTIM"))) return ZDC_Trail(id->status, trail);
    // Set before the peeks, so after a failed one the pointer is valid but shows a mix of new and
    // earlier values.
    if (stats) *stats = &id->timeStats;
    HAP_TimeStats &t = id->timeStats;
    // Pairs an element name with its destination and the destination's size in bytes; profile is
    // an array, so its size covers all its floats.
    struct Field {
        const char *name;
        float *into;
        size_t size;
    } fields[] = {
        {"servoRate", &t.servoRate, sizeof t.servoRate},
        {"servoAveragePeriod", &t.servoAveragePeriod, sizeof t.servoAveragePeriod},
        {"servoSmallestPeriod", &t.servoSmallestPeriod, sizeof t.servoSmallestPeriod},
        {"servoLargestPeriod", &t.servoLargestPeriod, sizeof t.servoLargestPeriod},
        {"servoRateRecent", &t.servoRateRecent, sizeof t.servoRateRecent},
        {"servoAveragePeriodRecent", &t.servoAveragePeriodRecent, sizeof t.servoAveragePeriodRecent},
        {"timesHit", &t.timesHit, sizeof t.timesHit},
        {"profile", t.profile, sizeof t.profile},
    };
    // Peeks land here first, because the reply's length is known only afterwards and may differ
    // from the field's size.
    uint8_t buffer[kClientBufferSize];
    for (const Field &f : fields) {
        uint16_t length = 0;
        if (Failed(ZDC_Peek(id, id->timeCntl, f.name, &length, buffer))) return ZDC_Trail(id->status, trail);
        // Copies the smaller of the two sizes. A reply of 8 bytes for a 4-byte float copies 4; a
        // short reply leaves the rest of the field at its earlier value.
        std::memcpy(f.into, buffer, length < f.size ? length : f.size);
    }
    return id->status;
}

} // extern "C"
