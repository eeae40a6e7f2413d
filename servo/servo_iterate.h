// One servo tick and its stages.
#pragma once

#include "servo/pf_server.h" // Alloc_TandA, for the callers that reach it here

// One tick: read the device, derive positions, velocities and accelerations, run the controls,
// condense and limit the force, write it. 0 after a failure (recorded) or while an error is pending.
int ServoIterateOnce();


// The stages, in tick order. Each runs in the servo tick: no allocation, no blocking.
int Calculate_Time();
int UpdateToggles();
int Calculate_Poss();
int Calculate_Vels();
int Calculate_Accs();
int ApplyCondenser();
int DoLimit();
int Calculate_Forces();
int ApplyHoming();
