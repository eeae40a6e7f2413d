// Building the control registry afresh. It stands above the instance table and the type registry,
// which it uses, so that neither calls back into the other.
#include "controls/framework/registry_setup.h"

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

int AddCntls() {
    if (!RemoveInstControls()) {
        RecordServerError(0, "AddCntls(RemoveInstControls failed)");
        return 0;
    }
    if (!RemoveCntlTypes()) {
        RecordServerError(0, "AddCntls(RemoveCntlTypes failed)");
        return 0;
    }
    if (!AddECntls()) {
        RecordServerError(0, "AddCntls(AddECntls failed)");
        return 0;
    }
    for (uint16_t t = 0; t < PF_ALL.registry.size(); ++t) {
        CntlType &type = PF_ALL.registry[t];
        CntlLayout &layout = *type.layout;
        type.size = FormatSize(layout.format.c_str(), PF_ALL.alignment);
        type.fieldCount = static_cast<uint16_t>(layout.format.size());
        if (!StructArrayOffsets(layout.format.c_str(), layout.offsets, PF_ALL.alignment)) {
            RecordServerError(1001, "AddCntls(StructArrayOffsets failed)");
            return 0;
        }
        if (!ValidateControl(t)) {
            RecordServerError(0, "AddCntls(ValidateControl failed)");
            return 0;
        }
    }
    PF_ALL.registryPresent = 1;
    return 1;
}
