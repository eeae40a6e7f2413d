// The IForce driver.
// (placeholder: being written)
#include "devices/device_types.h"
int DCIForce() { return 0; }
