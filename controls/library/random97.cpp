// A linear congruential generator: cheap enough for every tick, and the same on every platform,
// so a seeded network repeats exactly.
#include "controls/library/random97.h"

#include <atomic>

namespace {

// Seeding happens on the packet side while the servo thread draws; an atomic keeps that race-free
// without a lock in the tick.
std::atomic<uint32_t> state{1};

} // namespace

uint16_t Random97() {
    uint32_t s = state.load(std::memory_order_relaxed);
    s = s * 1103515245u + 12345u;
    state.store(s, std::memory_order_relaxed);
    // The high bits: the low ones of a power-of-two modulus repeat with short periods.
    return static_cast<uint16_t>((s >> 16) & 0x7FFF);
}

void SeedRandom97(uint32_t seed) {
    state.store(seed, std::memory_order_relaxed);
}
