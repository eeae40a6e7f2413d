// The physical blocks of the 97 set: device read-out, servo law, sample player, wall and friction.
// Their groups are numbered from 0; a group whose count is 0 still has its element 0.
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"
#include "servo/pf_server.h"

int DefineDEV97() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("DEV97", "DEV97 Control", ops);
    // Axis records are the axes followed by the valuators; toggles are packed 8 to a byte, with
    // one byte even when there are none.
    const int records = PF_ALL.numAxes + PF_ALL.numValuators;
    const int toggles = PF_ALL.numToggles;
    const int toggleBytes = (toggles - 1) / 8 + 1;
    const int16_t lastRecord = static_cast<int16_t>(records - 1);
    int ok = AddField(t, "f", "time", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "pos", 0, lastRecord, kFieldMiddle);
    ok &= AddField(t, "f", "vel", 0, lastRecord, kFieldMiddle);
    ok &= AddField(t, "f", "acc", 0, lastRecord, kFieldMiddle);
    ok &= AddField(t, "y", "toggle", 0, static_cast<int16_t>(toggleBytes - 1), kFieldMiddle);
    ok &= AddField(t, "w", "toggle_hist", 0, static_cast<int16_t>(toggles - 1), kFieldMiddle);
    ok &= AddField(t, "f", "force", 0, lastRecord, kFieldLast);
    return ok;
}

int DefinePID97() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("PID97", "PID97 Control", ops);
    int ok = AddField(t, "w", "axis", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "dfor", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kf", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dpos", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dvel", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dacc", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "ka", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dint", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "ki", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "result", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "possign", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "velsign", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "accsign", 1, 0, kFieldLast);
    return ok;
}

int DefineSAM97() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("SAM97", "SAM97 Control", ops);
    int ok = AddField(t, "y", "name", 0, 29, kFieldFirst); // NUL-terminated sample name
    ok &= AddField(t, "y", "cont", 1, 0, kFieldMiddle);
    ok &= AddField(t, "y", "loop", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "index", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "freq", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "period", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "result", 1, 0, kFieldLast);
    return ok;
}

int DefineWALL97() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("WALL97", "WALL97 Control", ops);
    const int16_t last = static_cast<int16_t>(PF_ALL.numAxes - 1);
    int ok = AddField(t, "f", "point", 0, last, kFieldFirst);
    ok &= AddField(t, "f", "normal", 0, last, kFieldMiddle);
    ok &= AddField(t, "f", "kp", 0, last, kFieldMiddle);
    ok &= AddField(t, "f", "kv", 0, last, kFieldMiddle);
    ok &= AddField(t, "f", "result", 0, last, kFieldLast);
    return ok;
}

int DefineFRICT97() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("FRICT97", "FRICT97 Control", ops);
    const int16_t last = static_cast<int16_t>(PF_ALL.numAxes - 1);
    int ok = AddField(t, "f", "force", 0, last, kFieldFirst);
    ok &= AddField(t, "f", "minvel", 0, last, kFieldMiddle);
    ok &= AddField(t, "f", "freq", 0, last, kFieldMiddle);
    ok &= AddField(t, "f", "result", 0, last, kFieldLast);
    return ok;
}
