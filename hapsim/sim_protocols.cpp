// The device-type table: one row per "DeviceType" keyword hapsim simulates.
#include "hapsim/sim_protocols.h"

#include <cstring>

namespace {

// Turns the DeviceType of a device's configuration into a protocol object. MakeSimProtocol
// searches a constant table for the exact, case-sensitive keyword and calls that row's factory,
// the current or the older one as the options ask. An unknown keyword, or a request for an older
// protocol where the row has none, gives null with a reason in *error.
struct SimProtocolEntry {
    const char *deviceType;
    SimProtocolFactory current; // the device as it speaks by default
    SimProtocolFactory old;     // with --old; nullptr when the device has no older protocol
};

const SimProtocolEntry kProtocols[] = {
    {"Dravik", MakeImcProtocol, MakeImcOldProtocol},
    {"Zandrel", MakeImcProtocol, MakeImcOldProtocol},
    {"ZDJStick3", MakeImcProtocol, MakeImcOldProtocol},
    {"ZDHandC", MakeImcProtocol, MakeImcOldProtocol},
    {"ZDYoke", MakeImcProtocol, MakeImcOldProtocol},
    {"ZDTWheel", MakeImcProtocol, MakeImcOldProtocol},
    {"TMMotorSport", MakeImcProtocol, MakeImcOldProtocol},
    {"ZDWheel", MakeImcProtocol, MakeImcOldProtocol},
    {"PVYoke", MakeImcProtocol, MakeImcOldProtocol},
    {"IForce", MakeIForceProtocol, nullptr},
    {"CHForceFX", MakeIForceProtocol, nullptr},
    {"Evdev", MakeEvdevProtocol, nullptr},
};

} // namespace

std::unique_ptr<SimProtocol> MakeSimProtocol(SimDevice &device, std::string *error) {
    const std::string &type = device.config.deviceType;
    for (const SimProtocolEntry &e : kProtocols) {
        if (type != e.deviceType) continue;
        // The check must precede the call below, which would otherwise go through a null pointer
        // for rows such as IForce.
        if (device.options.old && !e.old) {
            *error = "device type " + type + " has no older protocol (--old)";
            return nullptr;
        }
        return (device.options.old ? e.old : e.current)(device, error);
    }
    *error = type.empty() ? "the configuration names no DeviceType"
                          : "device type '" + type + "' is not simulated";
    return nullptr;
}
