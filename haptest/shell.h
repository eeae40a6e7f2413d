// The program's frame: start-up, device and port selection, opening, and the polling loop that
// reacts to single keys.
#pragma once

#include "haptest/menu.h"
#include "haptest/program.h"

// Prints the banner, opens and starts the device and creates the standard effects; a failure ends
// the program with -1.
void StartUp(Program &p);
// Runs the polling loop until key X asks for a restart (it returns) or the program ends.
void PollingLoop(Program &p, Menu &menu);
