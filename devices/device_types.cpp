// The device-type keyword table: compared exactly, in order; the first match selects the driver.
#include "devices/device_types.h"

#include <cstring>

#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace {
struct DeviceTypeEntry {
    const char *keyword;
    int (*registration)();
    const char *registrationName; // named in the failure message
};

// Several keywords share DCImc, which takes no argument and so is not told which one matched; only
// deviceType, stored afterwards, keeps the difference.
const DeviceTypeEntry kDeviceTypes[] = {
    {"Dravik", DCImc, "DCImc"},
    {"Zandrel", DCImc, "DCImc"},
    {"ZDJStick3", DCImc, "DCImc"},
    {"ZDHandC", DCImc, "DCImc"},
    {"ZDYoke", DCImc, "DCImc"},
    {"ZDTWheel", DCImc, "DCImc"},
    {"TMMotorSport", DCImc, "DCImc"},
    {"ZDWheel", DCImc, "DCImc"},
    {"PVYoke", DCImc, "DCImc"},
    {"Mouse", DCMouse, "DCMouse"},
    {"IForce", DCIForce, "DCIForce"},
    {"CHForceFX", DCIForce, "DCIForce"},
    {"Dummy", DCDummy, "DCDummy"},
    {"Joy", DCJoy, "DCJoy"},
    {"Evdev", DCEvdev, "DCEvdev"},
};
} // namespace

// The keyword must not be null, as strcmp reads it; case counts, so "mouse" does not select
// "Mouse".
int DCSelectDeviceType(const char *keyword) {
    for (const DeviceTypeEntry &e : kDeviceTypes) {
        if (std::strcmp(keyword, e.keyword) != 0) continue;
        if (!e.registration()) {
            RecordServerError(0, "PFConfigParse(%s failed)", e.registrationName);
            return 0;
        }
        // Stored only after the registration: installing a channel over an open device runs
        // DCClose, which empties deviceType and would wipe a keyword stored earlier.
        std::strncpy(PF_ALL.deviceType, e.keyword, sizeof PF_ALL.deviceType - 1);
        return 1;
    }
    // Reached with no registration called, so an unknown keyword leaves the active channel and
    // deviceType as they were.
    RecordServerError(2505, "PFConfigParse(Invalid DeviceType: %s)", keyword);
    return 0;
}
