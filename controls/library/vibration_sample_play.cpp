// The time-varying force types: the sample store ("wSAM"), the sample player ("wPLY") and the
// pulsed vibration ("wVIB").
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"
#include "servo/pf_server.h"

int DefineSAM() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wSAM", "Sample Control", ops);
    int ok = AddField(t, "w", "sampleID", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "sampleLength", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "editStart", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "editLength", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "sampleElement", 1, 10, kFieldMiddle); // one edit chunk, not per axis
    ok &= AddField(t, "y", "Random", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "minMagnitude", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "maxMagnitude", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Frequency", 1, 0, kFieldLast);
    return ok;
}

int DefinePLY() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wPLY", "Play Control", ops);
    const int16_t n = static_cast<int16_t>(PF_ALL.numAxes);
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "sampleID", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Time", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Duration", 1, n, kFieldMiddle);
    ok &= AddField(t, "y", "controlType", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Scale", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Exponent", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "rampStart", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "rampEnd", 1, n, kFieldMiddle);
    ok &= AddField(t, "y", "Continuity", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Multiply", 1, n, kFieldMiddle);
    ok &= AddField(t, "f", "Add", 1, n, kFieldLast);
    return ok;
}

int DefineVIB() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wVIB", "Vibration Control", ops);
    const int16_t n = static_cast<int16_t>(PF_ALL.numAxes);
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "Time", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Duration", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Fade", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Frequency", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Magnitude", 1, n, kFieldLast);
    return ok;
}
