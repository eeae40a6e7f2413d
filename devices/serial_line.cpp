// The serial line on termios.
// (placeholder: being written)
#include "devices/serial_line.h"
