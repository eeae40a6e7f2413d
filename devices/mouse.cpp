// The mouse device.
// (placeholder: being written)
#include "devices/device_types.h"
int DCMouse() { return 0; }
