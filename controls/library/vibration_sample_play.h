// The random source of the sample control ("wSAM"): integers 0 to 32767, reproducible from a seed.
#pragma once

#include <cstdint>

// Restarts the sequence the random samples draw from; the same seed gives the same values.
void SeedSampleRandom(uint32_t seed);
