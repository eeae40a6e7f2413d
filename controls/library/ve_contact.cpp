// The contact scene of the virtual environment: objects ("wOBJ"), springs between them ("wSPR")
// and the simulation that steps the scene each tick ("wSIM").
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"

int DefineOBJ() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wOBJ", "Object Control", ops);
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "y", "avatar", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "transform", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "type", 1, 0, kFieldMiddle);
    ok &= AddField(t, "y", "update", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "prev", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "next", 1, 0, kFieldMiddle);
    ok &= AddField(t, "y", "deformable", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "thickness", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Ksf", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Kdf", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "mass", 1, 0, kFieldMiddle);
    // Geometry is loaded one vertex and one polygon corner per poke through this window.
    ok &= AddField(t, "w", "num_verts", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "num_polys", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "vert_index", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "vert_coord", 1, 3, kFieldMiddle);
    ok &= AddField(t, "w", "poly_index", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "num_pverts", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "vert_num", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "vertex", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "center", 1, 3, kFieldMiddle);
    ok &= AddField(t, "f", "radius", 1, 0, kFieldMiddle);
    ok &= AddField(t, "y", "textured", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "texture", 1, 10, kFieldMiddle);
    ok &= AddField(t, "w", "texture_len", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "texture_space", 1, 0, kFieldMiddle);
    ok &= AddField(t, "w", "object", 1, 5, kFieldMiddle);
    ok &= AddField(t, "w", "feature", 1, 5, kFieldMiddle);
    ok &= AddField(t, "w", "index", 1, 5, kFieldMiddle);
    ok &= AddField(t, "f", "avatar_point", 1, 15, kFieldMiddle);
    ok &= AddField(t, "f", "dcp_point", 1, 15, kFieldMiddle);
    ok &= AddField(t, "f", "god_point", 1, 15, kFieldMiddle);
    ok &= AddField(t, "w", "num_contacts", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dcp_Kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "dcp_Kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "gp_Kp", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "gp_Kv", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "min_vel", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "Kmax", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "I", 1, 3, kFieldLast);
    return ok;
}

int DefineSPR() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wSPR", "Spring Control", ops);
    int ok = AddField(t, "w", "active", 1, 0, kFieldFirst);
    ok &= AddField(t, "w", "objectA", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "attachA", 1, 3, kFieldMiddle);
    ok &= AddField(t, "w", "objectB", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "attachB", 1, 3, kFieldMiddle);
    ok &= AddField(t, "f", "spring", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "damper", 1, 0, kFieldMiddle);
    ok &= AddField(t, "f", "force", 1, 3, kFieldMiddle);
    ok &= AddField(t, "f", "delta", 1, 0, kFieldLast);
    return ok;
}

int DefineSIM() {
    static const CntlOp ops[kOpSlots] = {};
    uint16_t t = DefineCntlType("wSIM", "Simulation Control", ops);
    return AddField(t, "w", "rate", 1, 0, kFieldOnly); // sub-steps per second, read as signed
}
