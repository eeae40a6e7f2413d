// Starting and stopping servoing and sizing the record tables: the lifecycle that sits above the
// tick, the controls and the device channel, so none of them has to reach up for it.
#pragma once

int InitServo(); // opens the device if needed, sizes the tables, starts the servo driver
int EndServo();  // stops servoing; a TIMER or THREAD driver is left idle until the next start or close

// Sizes the axis and toggle tables to the configured counts; the axis table never shrinks.
int Alloc_TandA();
