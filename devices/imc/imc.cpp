// The motion-controller driver.
// (placeholder: being written)
#include "devices/device_types.h"
int DCImc() { return 0; }
