// Starting and stopping servoing: the lifecycle that sits above the tick, the controls and the
// device channel, so none of them has to reach up for it.
#pragma once

#include "servo/pf_server.h" // Alloc_TandA, for the callers that reach it here

int InitServo(); // opens the device if needed, sizes the tables, starts the servo driver
int EndServo();  // stops servoing; a TIMER or THREAD driver is left idle until the next start or close
