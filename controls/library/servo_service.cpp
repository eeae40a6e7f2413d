// Types that serve the server rather than an effect: the servo timing monitor ("wTIM"), the DMO
// switch ("wDMO"), end-stop calibration ("wCAL") and homing ("wHOM").
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"

int DefineTIM() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wTIM", "Time Control", ops);
    int ok = AddField(t, "f", "servoRate", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "servoAveragePeriod", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "servoSmallestPeriod", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "servoLargestPeriod", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "servoRateRecent", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "servoAveragePeriodRecent", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "timesHit", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "profile", 1, 10, kFieldLast); // 5 ms bins up to 50 ms
    return ok;
}

int DefineDMO() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wDMO", "DMO Control", ops);
    return AddField(t, "w", "dmo", 1, 0, kFieldOnly);
}

int DefineCAL() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wCAL", "Calibration Control", ops);
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "axis", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "direction", 1, 0, kFieldMiddle); // read as signed
    ok &= AddField(t, "f", "vel", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "force", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "time", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "hold", 1, 0, kFieldLast);
    return ok;
}

int DefineHOM() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wHOM", "Home Control", ops);
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "axis", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "vel", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "time", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "home", 1, 0, kFieldLast);
    return ok;
}
