// The one server record of the process, and the sizing of its tables.
#include "servo/pf_server.h"

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "devices/device_channel.h"
#include "servo/server_lock.h"

#include <cstdlib>

namespace {
// How long the TIMER driver waits out awake before each deadline, in seconds.
double TimerSpinFromEnvironment(double fallback) {
    const char *us = std::getenv("ZANDREL_TIMER_SPIN_US");
    if (!us || !*us) return fallback;
    double v = std::atof(us);
    return v > 0 && v < 1000 ? v * 1e-6 : 0;
}
} // namespace

PF_Server::PF_Server() : timerSpin(TimerSpinFromEnvironment(kDefaultTimerSpin)) {}
PF_Server::~PF_Server() = default;

PF_Server PF_ALL;

int Alloc_TandA() {
    ServerLock lock;
    PF_Server &s = PF_ALL;
    s.axisRecordCount = static_cast<uint16_t>(s.numAxes + s.numValuators);
    if (s.axisRecordCount > s.axes.size()) s.axes.resize(s.axisRecordCount);
    s.toggles.resize(s.numToggles);
    if (s.channel) {
        DeviceLock device; // the tick's reader may be filling the frame
        FrameReserve(s.channel->frame);
    }
    return 1;
}
