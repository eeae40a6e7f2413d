// The older motion-controller protocol, for controllers whose protocol is 0.
#pragma once

#include "devices/imc/imc_state.h"

namespace imc {

int IMC_Init_Old(ImcState &s, int i);
int IMC_Write_Old(ImcState &s, int i, const DeviceFrame &frame); // runs in the servo tick
int IMC_Read_Old(ImcState &s, int i, DeviceFrame &frame);        // runs in the servo tick
int IMC_Reconnect_Old(ImcState &s, int i, const DeviceFrame &frame);
int IMC_Close_Old(ImcState &s, int i);

} // namespace imc
