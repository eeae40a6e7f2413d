// The per-tick cost of a benchmark case beside its baseline case (no effect, no instance), which
// runs first in the same process, so every later case reports its cost as a ratio to it.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace tickbaseline {

inline double baselineNs = 0; // set by the baseline case of this run

// Runs tick once per iteration and sets ns_per_tick; the baseline case records its cost, later
// cases report theirs over it as ratio_to_baseline.
template <class Tick> void Run(benchmark::State &state, bool baseline, Tick tick) {
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    for (auto _ : state) tick();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                      static_cast<double>(state.iterations() > 0 ? state.iterations() : 1);
    state.counters["ns_per_tick"] = ns;
    if (baseline) baselineNs = ns;
    else if (baselineNs > 0) state.counters["ratio_to_baseline"] = ns / baselineNs;
}

} // namespace tickbaseline
