// The random source of the 97 blocks: one sequence of the shared generator.
#include "controls/library/random97.h"

#include "controls/library/pseudo_random.h"

namespace {
PseudoRandom source;
} // namespace

uint16_t Random97() { return source.Next(); }

void SeedRandom97(uint32_t seed) { source.Seed(seed); }
