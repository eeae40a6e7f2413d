// The per-tick evaluation of the running control instances.
#pragma once

// Clears every record's force accumulator for this tick, then lets the running controls add their
// forces. Runs in the servo tick: no allocation, no blocking.
int DoControls();
