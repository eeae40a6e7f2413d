// The force packet the servo tick sends every controller.
#pragma once

#include "devices/imc/imc_state.h"

namespace imc {

// Sends every open controller its packet (the older protocol's through its own writer).
// Runs in the servo tick: no allocation; the write blocks only until the port takes the bytes.
int WriteControllers(ImcState &s, const DeviceFrame &frame);

} // namespace imc
