// The signal blocks of the 97 set: clock, selector, wave and envelope generators, sum of products
// and force applicator. Their groups are numbered from 0.
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"
#include "servo/pf_server.h"

int DefineTIME97() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("TIME97", "TIME97 Control", ops);
    int ok = AddField(t, "f", "control_time", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "state", 1, 0, kFieldLast);
    return ok;
}

int DefineCOND97() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("COND97", "COND97 Control", ops);
    int ok = AddField(t, "f", "left", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "right", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "lgtr", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "rgtl", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "letr", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "result", 1, 0, kFieldLast);
    return ok;
}

int DefineWAVE97() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("WAVE97", "WAVE97 Control", ops);
    int ok = AddField(t, "y", "type", 1, 0, kFieldFirst);
    ok &= AddField(t, "y", "loop", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "index", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "freq", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "result", 1, 0, kFieldLast);
    return ok;
}

int DefineENV97() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("ENV97", "ENV97 Control", ops);
    int ok = AddField(t, "y", "loop", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "index", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "attack", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "sustain", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "decay", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "result", 1, 0, kFieldLast);
    return ok;
}

int DefineSUM97() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("SUM97", "SUM97 Control", ops);
    int ok = AddField(t, "f", "input", 0, 9, kFieldFirst);
    ok &= AddField(t, "y", "operation", 0, 8, kFieldMiddle); // operation k joins input k and k+1
    ok &= AddField(t, "f", "result", 1, 0, kFieldLast);
    return ok;
}

int DefineFORA97() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("FORA97", "FORA97 Control", ops);
    // Without axes the run 0..-1 still leaves one element, input0 and scale0.
    const int16_t last = static_cast<int16_t>(PF_ALL.numAxes - 1);
    int ok = AddField(t, "f", "input", 0, last, kFieldFirst);
    ok &= AddField(t, "f", "scale", 0, last, kFieldLast);
    return ok;
}
