// The zero-force write of a servo stopped by a fault.
#include "devices/safe_stop.h"

#include <cstring>

#include "devices/device_channel.h"
#include "servo/pf_server.h"

void DCSafeStop() {
    PF_Server &s = PF_ALL;
    DeviceChannel *dc = s.channel.get();
    if (!s.deviceInitialized || dc == nullptr || dc->writer == nullptr) return;
    if (std::strcmp(s.deviceType, "Dummy") == 0) return;
    // A tick that fails part-way always ends with the zero write. An error found latched before a
    // tick (the servo driver goes on calling it) needs one only while the records still push: the
    // device's last packet carried forceOut as it stands, from the last tick that finished or from
    // an earlier call here. A tick count cannot tell stops apart, since each servo start resets it.
    if (!s.tickInProgress) {
        bool pushing = false;
        for (const PF_Axis &a : AxisRecords()) pushing = pushing || a.forceOut != 0;
        if (!pushing) return;
    }
    for (PF_Axis &a : AxisRecords()) a.forceOut = 0;
    // Its result does not matter: the stop is already recorded, and a dead line cannot do better.
    dc->frame.faultStop = true;
    DCPutData();
    dc->frame.faultStop = false;
}
