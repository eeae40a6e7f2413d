// The motion controller's start-up and reconnection.
#pragma once

#include "devices/imc/imc_state.h"

namespace imc {

// The channel's initer: every configured controller woken, negotiated and sent a first packet.
int IMC_Init(DeviceChannel &dc);
// Negotiates controller i again after it fell out of step, within the buffers sized at start-up.
// Runs in the servo tick.
int IMC_Reconnect(ImcState &s, int i);

} // namespace imc
