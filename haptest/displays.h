// The live displays that overwrite one line on every pass of the polling loop, and key 9's choice of
// the axis they show.
#pragma once

#include "haptest/program.h"

// Prints the first live display that is on; false after a failed call (printed).
bool LiveDisplay(Program &p);
// Blanks what the live line shows, so that the text printed next starts on a clean line.
void EndLiveLine(Program &p);
// Asks for the axis to show and switches the axis display on (a digit) or off (any other key).
void ChooseAxis(Program &p);
