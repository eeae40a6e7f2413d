// The cost of evaluating running controls in one servo tick on 3 axes: 0, 10 and 100 "wFOR"
// instances, and 10 instances joined by 20 DSV links. The reference is a plain loop doing the same
// sums (and copies, for the links) on plain arrays, in rounds alternating A B B A with the
// evaluation; the ratio of the medians is printed with its round-to-round spread.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/framework/do_controls.h"
#include "controls/framework/registry_setup.h"
#include "devices/device_types.h"
#include "server/server_lifecycle.h"
#include "servo/pf_server.h"
#include "servo/servo_iterate.h"

namespace {

void Open() {
    PF_ALL.numAxes = 3;
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "CLIENT");
    DCSelectDeviceType("Dummy");
    Alloc_TandA();
    for (PF_Axis &a : AxisRecords()) a.scale = 1, a.maxExtent = 1, a.minExtent = -1, a.maxForce = 10;
    InitServo();
    AddCntls();
}

// A wFOR applying a force on every axis without a time limit.
uint16_t NewForce() {
    InstantiateResult r;
    Instantiate("wFOR", 4, &r);
    CntlInstance &c = PF_ALL.instances[r.instanceIndex];
    int16_t on = 1;
    std::memcpy(c.Field(0), &on, 2);
    for (uint16_t k = 1; k <= 3; ++k) {
        float f = 0.1f, t = -1;
        std::memcpy(c.Field(k), &f, 4);
        std::memcpy(c.Field(static_cast<uint16_t>(k + 3)), &t, 4);
    }
    return r.instanceIndex;
}

// The sums the evaluation makes, on plain arrays: each instance adds its force on each axis into
// the axis's accumulator; with links, each link first copies one value.
struct PlainSums {
    std::vector<float> forces;
    std::vector<int> linkFrom, linkTo;
    float accumulators[3] = {};
    explicit PlainSums(int instances, int links = 0) : forces(static_cast<size_t>(instances) * 3, 0.1f) {
        for (int k = 0; k < links; ++k) {
            linkFrom.push_back((k + 1) % instances * 3 + k % 3);
            linkTo.push_back(k % instances * 3 + k % 3);
        }
    }
    void Once() {
        for (size_t k = 0; k < linkTo.size(); ++k) forces[static_cast<size_t>(linkTo[k])] = forces[static_cast<size_t>(linkFrom[k])];
        for (size_t i = 0; i < forces.size(); i += 3)
            for (int a = 0; a < 3; ++a) accumulators[a] += forces[i + static_cast<size_t>(a)];
        benchmark::DoNotOptimize(accumulators);
        benchmark::ClobberMemory();
    }
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Rounds of the evaluation and of the plain sums, A B B A; per-evaluation medians, their ratio and
// the 10 % .. 90 % range of the rounds' ratios.
void CompareWithPlainSums(benchmark::State &state, const char *what, PlainSums &plain) {
    using Clock = std::chrono::steady_clock;
    constexpr int kRounds = 20, kPerRound = 20000;
    std::vector<double> evaluation, sums, ratios;
    auto timed = [](auto &&once, std::vector<double> &into) {
        auto t0 = Clock::now();
        for (int i = 0; i < kPerRound; ++i) once();
        into.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kPerRound);
    };
    auto evaluate = [] { benchmark::DoNotOptimize(DoControls()); };
    auto sum = [&] { plain.Once(); };
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            const bool evaluationFirst = r % 4 == 1 || r % 4 == 2;
            if (evaluationFirst) timed(evaluate, evaluation);
            timed(sum, sums);
            if (!evaluationFirst) timed(evaluate, evaluation);
            ratios.push_back(evaluation.back() / sums.back());
        }
    }
    std::sort(ratios.begin(), ratios.end());
    const double e = Median(evaluation), p = Median(sums);
    state.counters["ns_per_tick"] = e;
    state.counters["plain_ns"] = p;
    state.counters["ratio"] = p > 0 ? e / p : 0;
    std::printf("%s: %.1f ns per tick, plain sums %.1f ns, ratio %.2f [%.2f .. %.2f] (median of %d rounds of %d, "
                "ABBA; 10%%..90%% of the rounds' ratios in brackets; unpinned)\n",
                what, e, p, p > 0 ? e / p : 0, ratios[ratios.size() / 10], ratios[ratios.size() * 9 / 10], kRounds,
                kPerRound);
}

void BM_DoControlsForces(benchmark::State &state) {
    Open();
    const int n = static_cast<int>(state.range(0));
    for (int i = 0; i < n; ++i) NewForce();
    PlainSums plain(n);
    char what[48];
    std::snprintf(what, sizeof what, "%d wFOR instances", n);
    CompareWithPlainSums(state, what, plain);
}
BENCHMARK(BM_DoControlsForces)->Arg(10)->Arg(100)->Iterations(1);

void BM_DoControlsLinked(benchmark::State &state) {
    Open();
    uint16_t ids[10];
    for (uint16_t &i : ids) i = NewForce();
    for (int k = 0; k < 20; ++k) // each instance's desForce fed from another's and from the axis position
        AddDSV(ids[k % 10], static_cast<uint16_t>(1 + k % 3),
               k % 2 ? ids[(k + 1) % 10] : static_cast<uint16_t>(kSourcePosition),
               static_cast<uint16_t>(k % 2 ? 1 + (k % 3) : k % 3));
    PlainSums plain(10, 20);
    CompareWithPlainSums(state, "10 wFOR instances, 20 DSV links", plain);
}
BENCHMARK(BM_DoControlsLinked)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
