// The pseudo-random source of the 97 blocks: integers 0 to 32767, reproducible from a seed.
#pragma once

#include <cstdint>

// The next value, 0 to 32767. Safe in the servo tick: no allocation, no lock.
uint16_t Random97();

// Restarts the sequence; the same seed gives the same values.
void SeedRandom97(uint32_t seed);
