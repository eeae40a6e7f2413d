// The device-type keywords and the driver registration each selects.
#pragma once

// Installs the driver whose keyword equals the value exactly and stores the keyword in deviceType.
// Records "PFConfigParse(Invalid DeviceType: %s)", 2505, for an unknown keyword.
int DCSelectDeviceType(const char *keyword);

// Driver registrations: each builds a fresh channel with its operations and installs it.
int DCDummy();
int DCImc();    // motion-controller protocol, both firmware generations
int DCMouse();
int DCIForce();
int DCJoy();
int DCEvdev(); // the kernel's event interface (any force-feedback wheel or joystick)
