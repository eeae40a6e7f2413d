// The simulated motion controller's counts and port.
#include "hapsim/imc_common.h"

#include "hapsim/sim_config.h"
#include "hapsim/sim_log.h"
#include "hapsim/sim_record.h"

// Fails before touching the device's port or counts, though a bad port name leaves *out already
// filled. On success the device's own configuration is rewritten, since c is a reference into it.
bool ImcSettleDevice(SimDevice &device, SimController *out, std::string *error) {
    SimConfig &c = device.config;
    if (c.controllers.empty()) {
        *error = c.configPath + " defines no controller (IMC0 line)";
        return false;
    }
    *out = c.controllers[0];
    if (c.controllers.size() > 1)
        SimLog("only the first controller is simulated; %s gets no pseudo-terminal",
               c.controllers[1].port.c_str());
    if (PortNumber(out->port) == 0) {
        *error = "controller port '" + out->port + "' is not a COMn name";
        return false;
    }
    device.port = out->port;
    // The library sizes its tables from the controller's counts, as they arrive in the negotiation.
    c.numPAxes = out->axes;
    c.numToggles = out->toggles;
    c.numNPAxes = out->valuators;
    // Only ever grows the table, so records already configured stay: 3 axes and 2 valuators need
    // at least 5.
    if (c.records.size() < static_cast<size_t>(out->axes + out->valuators))
        c.records.resize(static_cast<size_t>(out->axes + out->valuators));
    return true;
}

void StopMotors(SimDevice &device) {
    // Bounded by the physics' axes, which can differ from the controller's count.
    for (int i = 0; i < device.physics.Axes(); ++i) device.physics.Body(i).motor = 0;
}

void PacketWatchdog::Expire(double now, const PacketClock &clock, SimDevice &device) {
    // With the last packet at 2.0 s and watchdogMs 100, nothing happens before 2.1 s.
    if (now < Deadline(clock, device)) return;
    StopMotors(device);
    // Holds Deadline() at kNever until Fed() clears it, so one gap trips and logs once.
    stopped_ = true;
    if (device.record)
        device.record->Event(now - device.startTime, device.physics, device.toggles, "watchdog-stop");
    SimLog("packet watchdog: no force packet for %.0f ms, motors off", device.options.watchdogMs);
}
