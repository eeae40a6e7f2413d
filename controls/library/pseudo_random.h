// The pseudo-random source the controls draw from: a linear congruential generator, cheap enough
// for every tick and the same on every platform, so a seeded run repeats exactly. Each user keeps
// an instance of its own, so seeding one sequence leaves the others alone.
#pragma once

#include <atomic>
#include <cstdint>

class PseudoRandom {
  public:
    // The next value, 0 to 32767. Runs in the servo tick: no allocation, no blocking.
    uint16_t Next() {
        uint32_t s = state_.load(std::memory_order_relaxed);
        s = s * 1103515245u + 12345u;
        state_.store(s, std::memory_order_relaxed);
        // The high bits: the low ones of a power-of-two modulus repeat with short periods.
        return static_cast<uint16_t>((s >> 16) & 0x7FFF);
    }
    // Restarts the sequence; the same seed gives the same values.
    void Seed(uint32_t seed) { state_.store(seed, std::memory_order_relaxed); }

  private:
    // Seeding happens on the packet side while the servo thread draws; an atomic keeps that
    // race-free without a lock in the tick.
    std::atomic<uint32_t> state_{1};
};
