// Removing one control instance on request. It stands above the instance table and the links,
// which it uses, so that neither calls back into the other.
#include "controls/framework/instance_removal.h"

#include "controls/framework/cntl_instance.h"
#include "devices/device_channel.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

int DeInstantiate(uint16_t index) {
    if (index >= PF_ALL.instances.size()) {
        RecordServerError(3006, "Packet_DeInstantiate(Invalid Control %d)", index);
        return 0;
    }
    if ((PF_ALL.instances[index].state & kStateNative) && !DCNative(index, kNativeRemoving))
        RecordServerError(0, "Packet_DeInstantiate(DCNative failed)");
    if (!control_DSVs(index)) RecordServerError(0, "Packet_DeInstantiate(control_DSVs failed)");
    return RemoveInstance(index);
}
