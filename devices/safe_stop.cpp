// The zero-force write of a servo stopped by a fault.
#include "devices/safe_stop.h"

#include <cstring>

#include "devices/device_channel.h"
#include "servo/pf_server.h"

namespace {
// The tick count at the last zero write, so a stopped servo (whose driver may go on calling the
// tick while an error stays latched) writes once, and again only after a tick succeeded. Guarded
// by the server lock.
bool sent = false;
uint32_t sentAtTick = 0;
} // namespace

void DCSafeStop() {
    PF_Server &s = PF_ALL;
    DeviceChannel *dc = s.channel.get();
    if (!s.deviceInitialized || dc == nullptr || dc->writer == nullptr) return;
    if (std::strcmp(s.deviceType, "Dummy") == 0) return;
    if (sent && sentAtTick == s.tickCount) return;
    for (PF_Axis &a : AxisRecords()) a.forceOut = 0;
    // Its result does not matter: the stop is already recorded, and a dead line cannot do better.
    dc->writer();
    sent = true;
    sentAtTick = s.tickCount;
}
