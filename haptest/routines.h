// The test routines the menu runs: each calls the client interface with fixed test values (in
// normalized units) and returns 1 when every call succeeded, 0 after printing the failure.
#pragma once

#include "haptest/program.h"

// Makes the standard effects of keys 1 .. 6; a step that fails closes the connection.
void SetupStandardEffects(Program &p);
// One pass of the centering force: a force towards the centre from the positions read now.
int CenteringStep(Program &p);
// Homes every axis record.
int HomingTest(Program &p);
// Prints the device information read at start-up.
int DeviceInformation(Program &p);
// The force and time arrays of the standard "Force" effect, which the timing test reuses.
void SetupForceArrays(float *forces, float *times);
// Builds the single or composite effect of an effect key and selects it; false for other keys.
bool EffectKey(Program &p, int key);
