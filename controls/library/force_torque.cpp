// The six-axis force/torque sensor on a serial line ("wFTS").
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"

int DefineFTS() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wFTS", "Force/Torque Control", ops);
    int ok = AddField(t, "w", "comport", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "ft", 1, 6, kFieldLast); // raw sensor counts, unscaled
    return ok;
}
