// The servo time base: PF_GetTime and PF_Sleep (exported, declared in zandrel.h) and the
// application time function that replaces the clock.
#pragma once

#include "client/zandrel.h"

// Installs an application time function (seconds, no arguments); PF_GetTime returns its result
// from then on. Once one was installed, a server restart keeps it.
void PF_SetTimeCallback(double (*timeFunction)());

// True once an application time function was ever installed in this process.
bool PF_TimeCallbackInstalled();

// The monotonic clock in seconds, ignoring any application time function.
double PF_ClockTime();
