// The in-process fast path of the single peek and poke: the client calls the server's own field
// access on the instance under the server lock, instead of a packet round trip through CommOnce.
#include <cstdio>
#include <cstring>
#include <new>

#include "client/control_internal.h"
#include "controls/framework/cntl_instance.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "servo/servo_iterate.h"
#include "servo/staged_work.h"

namespace {

// Texts of the in-process single peek and poke.
struct DirectTexts {
    const char *call; // "ZDC_Peek"
    int32_t invalidName;
    const char *invalidNameText;
    int32_t setbitsFailed;
    const char *setbitsText;
    const char *lengthTrail;
};

const DirectTexts kDirectPeek = {"ZDC_Peek", 12517, "ZDC_Peek(Invalid param name '%.100s')",
                                 12003,      "ZDC_Peek(setbits failed)", " from ZDCPeek"};
const DirectTexts kDirectPoke = {"ZDC_Poke", 12528, "ZDC_Poke(Invalid param name '%.100s')",
                                 12004,      "ZDC_Poke(setbits failed)", " from ZDCPoke"};

// Records the server's message as the client's error. A warning is then cleared, as an error
// reply clears it, so that it is reported once; an error stays and blocks the servo.
HAP_Status *ServerMessage(Haptic_ID *id, const char *suffix) {
    ZDC_SetError(id, static_cast<int16_t>(PF_ALL.errorNumber), "%.900s%s", PF_ALL.errorText, suffix);
    if (!ServerErrorPending()) ClearServerError();
    return id->status;
}

// Both directions: the checks a Peek or Poke request gets, the server's own field access, the
// device asked about a poked instance as after a Poke request, and the COMM driver's tick.
HAP_Status *DirectAccess(Haptic_ID *id, ClientControl &c, const char *name, const DirectTexts &t, void *peekValues,
                         const void *pokeValues, uint16_t *byteLength) {
    ServerLock lock;
    char suffix[48];
    if (PF_ALL.errorFlag) {
        std::snprintf(suffix, sizeof suffix, " : from %s", t.call);
        return ServerMessage(id, suffix);
    }
    const int k = FindElementIndex(c, name);
    if (k < 0) return ZDC_SetError(id, t.invalidName, t.invalidNameText, name);
    const uint16_t count = ElementsCovered(c, k, name);
    uint16_t bytes = c.runBytes[k];
    if (count == 1 && Failed(ZDC_GetPeekLen(id, c.format, static_cast<uint16_t>(k), 1, &bytes)))
        return ZDC_Trail(id->status, t.lengthTrail);
    CntlInstance *inst = ServerInstance(c);
    if (!inst)
        return ZDC_SetError(id, kStaleControl, "%s(Control %u no longer exists on the server)", t.call,
                            static_cast<unsigned>(c.serverHandle));
    // The record's format is the instance's, so the range lies within its fields.
    const uint16_t first = static_cast<uint16_t>(k);
    const bool poke = pokeValues != nullptr;
    int ok = 0;
    try {
        ok = poke ? PokeFields(*inst, first, count, static_cast<const uint8_t *>(pokeValues), 0)
                  : PeekFields(*inst, first, count, static_cast<uint8_t *>(peekValues), 0);
    } catch (const std::bad_alloc &) {
        // As for a Poke request: an error that stops the servo, never an exception out of the call.
        RecordServerError(3033, "%s(out of memory)", t.call);
        return ServerMessage(id, "");
    }
    if (!ok) return ZDC_SetError(id, t.setbitsFailed, "%s", t.setbitsText);
    if (byteLength) *byteLength = bytes;
    if (poke && AskNativeAfterPoke(c.serverHandle) == 0) {
        RecordServerError(0, "%s(DCNative failed)", t.call);
        return ServerMessage(id, "");
    }
    if (std::strcmp(PF_ALL.servoDriver, "COMM") == 0 && !ServoIterateOnce()) {
        std::snprintf(suffix, sizeof suffix, " : %s(ServoIterateOnce failed)", t.call);
        return ServerMessage(id, suffix);
    }
    return id->status;
}

} // namespace

CntlInstance *ServerInstance(const ClientControl &c) {
    CntlInstance *inst = LiveInstance(c.serverHandle);
    if (!inst || inst->generation != c.serverGeneration || !inst->layout || inst->layout->format != c.format)
        return nullptr;
    return inst;
}

HAP_Status *ZDC_DirectPeek(Haptic_ID *id, ClientControl &c, const char *name, void *values, uint16_t *byteLength) {
    return DirectAccess(id, c, name, kDirectPeek, values, nullptr, byteLength);
}

HAP_Status *ZDC_DirectPoke(Haptic_ID *id, ClientControl &c, const char *name, const void *values) {
    HAP_Status *status = DirectAccess(id, c, name, kDirectPoke, nullptr, values, nullptr);
    RunStagedWork(); // the poke's staged phase, now that its lock is let go
    return status;
}
