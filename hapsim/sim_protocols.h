// Factories of the protocols hapsim simulates; the table that picks one by "DeviceType" is in
// sim_protocols.cpp.
#pragma once

#include "hapsim/sim_device.h"

// Motion controller, current protocol: packet format by IMode, counts from the "IMC" line.
std::unique_ptr<SimProtocol> MakeImcProtocol(SimDevice &device, std::string *error);
// Motion controller, older protocol (--old): packet format by Mode, status replies with buttons.
std::unique_ptr<SimProtocol> MakeImcOldProtocol(SimDevice &device, std::string *error);
// The IForce stick: '+'-framed commands, position reports at the period the host sets.
std::unique_ptr<SimProtocol> MakeIForceProtocol(SimDevice &device, std::string *error);
// An event-interface force-feedback device behind a FUSE file (no pseudo-terminal).
std::unique_ptr<SimProtocol> MakeEvdevProtocol(SimDevice &device, std::string *error);
