// The zero-force write of a servo stopped by a fault.
#include "devices/safe_stop.h"

#include <cstring>

#include "devices/device_channel.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"

void DCSafeStop(bool tickFailed) {
    PF_Server &s = PF_ALL;
    DeviceChannel *dc = nullptr;
    uint32_t generation = 0;
    DeferServerErrors errors;
    {
        ServerLock lock;
        dc = s.channel.get();
        if (!s.deviceInitialized || dc == nullptr || dc->writer == nullptr) return;
        if (std::strcmp(s.deviceType, "Dummy") == 0) return;
        // A tick that fails part-way always ends with the zero write. An error found latched before a
        // tick (the servo driver goes on calling it) needs one only while the records still push: the
        // device's last packet carried forceOut as it stands, from the last tick that finished or from
        // an earlier call here. A tick count cannot tell stops apart, since each servo start resets it.
        if (!tickFailed) {
            bool pushing = false;
            for (const PF_Axis &a : AxisRecords()) pushing = pushing || a.forceOut != 0;
            // A driver that holds more than a force (effects to remove) takes every stop's word.
            if (!pushing && !dc->frame.wantsLastWord) return;
        }
        for (PF_Axis &a : AxisRecords()) a.forceOut = 0;
        generation = s.channelGeneration;
        errors.Snapshot();
    }
    {
        DeviceLock device;
        // A channel closed or replaced meanwhile was left with zero force by its closing sequence.
        if (s.channelGeneration != generation) return;
        for (FrameRecord &r : dc->frame.Records()) r.forceOut = 0;
        errors.Start();
        // The stop is already recorded; a zero that did not reach the device is said as well, since
        // the motors may keep their last push until the device's own watchdog stops them. The frame
        // says it is the last word, so a driver may release more than the force.
        dc->frame.faultStop = true;
        const int written = DCWriteFrame(dc);
        dc->frame.faultStop = false;
        if (!written) RecordServerError(4006, "DCSafeStop(zero force not written: the line takes no writes)");
        errors.Stop();
    }
    ServerLock lock;
    errors.Publish();
}
