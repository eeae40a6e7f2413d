// Registration of the built-in control types. The order fixes each type's index, which clients
// receive and keep, so it must never change.
#include "controls/library/builtin_types.h"

#include "controls/framework/cntl_type.h"

int AddECntls() {
    static constexpr int (*kDefinitions[])() = {
        DefineFOR,    DefinePOS,    DefineVEL,     DefineACC,    DefineVAL,   DefineTOG,   DefineSAM,
        DefinePLY,    DefineVIB,    DefineTIM,     DefineXFM,    DefineOBJ,   DefineSPR,   DefineSIM,
        DefineDMO,    DefineGRV,    DefineSPN,     DefineCAL,    DefineHOM,   DefineFTS,   DefineTIME97,
        DefineCOND97, DefineDEV97,  DefinePID97,   DefineWAVE97, DefineSAM97, DefineENV97, DefineSUM97,
        DefineFORA97, DefineWALL97, DefineFRICT97,
    };
    for (auto define : kDefinitions)
        if (!define()) return 0;
    return 1;
}
