// The call timing test (key T) and the servo timing report (keys Q and X).
#pragma once

#include "haptest/program.h"

// Times 1000 iterations of the calls an application makes each frame around 7 ms of its own work.
int CallTimingTest(Program &p, bool drive);
// Prints the servo's timing statistics on standard error; a failure to read them ends the program.
void TimingReport(Program &p);
