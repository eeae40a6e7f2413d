// The frame tree of the virtual environment: transforms ("wXFM"), gravity compensation over the
// tree ("wGRV") and the pen coupling two frames by a spring ("wSPN").
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"

int DefineXFM() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wXFM", "Transform Control", ops);
    int ok = AddField(t, "y", "update", 1, 0, kFieldFirst); // read as signed
    ok &= AddField(t, "y", "attached", 1, 0, kFieldMiddle);
    ok &= AddField(t, "y", "pos_or_rate", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "parent", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "delta_parent", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "delta_cause", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "dev_axis", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "dof", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "pos_scale", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "force_scale", 1, 0, kFieldMiddle);
    // 4 x 4 row-major matrices.
    ok &= AddField(t, "f", "Tabs", 1, 16, kFieldMiddle);
    ok &= AddField(t, "f", "Trel", 1, 16, kFieldMiddle);
    ok &= AddField(t, "f", "Tdelta", 1, 16, kFieldMiddle);
    ok &= AddField(t, "f", "Rspd", 1, 4, kFieldMiddle); // the fourth rate is carried but unused
    ok &= AddField(t, "f", "Tspd", 1, 3, kFieldMiddle);
    ok &= AddField(t, "f", "gc_mass", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "gc_center", 1, 3, kFieldMiddle);
    ok &= AddField(t, "y", "in_chain", 1, 0, kFieldMiddle);
    ok &= AddField(t, "y", "used", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "num_children", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "pntgrph_xtra_xfm", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "pntgrph_xfm1", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "pntgrph_xfm2", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "spen_force_scale", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "grav_force_scale", 1, 0, kFieldLast);
    return ok;
}

int DefineGRV() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wGRV", "GravComp Control", ops);
    // Peekable and pokable, but the operations walk the whole tree instead of reading these.
    int ok = AddField(t, "y", "big3xfm", 1, 0, kFieldFirst);
    ok &= AddField(t, "y", "little3xfm", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "center", 1, 3, kFieldLast);
    return ok;
}

int DefineSPN() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wSPN", "DezarIzi Control", ops);
    int ok = AddField(t, "w", "big3xfm", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "little3xfm", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "center", 1, 3, kFieldMiddle);
    ok &= AddField(t, "f", "Kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "max_dfps", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "max_force", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Coeff", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "type", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "ftcontrol", 1, 0, kFieldLast);
    return ok;
}
