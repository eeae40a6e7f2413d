// The joystick device.
// (placeholder: being written)
#include "devices/device_types.h"
int DCJoy() { return 0; }
