// One servo tick and its stages, and starting and stopping servoing.
#pragma once

// One tick: read the device, derive positions, velocities and accelerations, run the controls,
// condense and limit the force, write it. 0 after a failure (recorded) or while an error is pending.
int ServoIterateOnce();

int InitServo(); // opens the device if needed, sizes the tables, starts the TIMER or THREAD driver
int EndServo();  // stops servoing; the driver's later ticks do nothing

// Sizes the axis and toggle tables to the configured counts; the axis table never shrinks.
int Alloc_TandA();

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
