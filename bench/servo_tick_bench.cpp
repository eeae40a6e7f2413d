// The cost of one servo tick on the dummy device: back to back in a hot loop, with 3 and 12 axis
// records, and inside the running 1 kHz TIMER servo thread, where each tick finds its caches cold
// after a millisecond of sleep. The second is measured beside a hot loop in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "servo/pf_server.h"
#include "servo/pf_time.h"
#include "servo/servo_driver.h"
#include "servo/servo_iterate.h"
#include "servo/servo_timer.h"

namespace {

using Clock = std::chrono::steady_clock;

void OpenDummy(int axes, const char *driver) {
    PF_ALL.numAxes = static_cast<uint16_t>(axes);
    PF_ALL.numToggles = 8;
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "%s", driver);
    DCSelectDeviceType("Dummy");
    Alloc_TandA();
    for (PF_Axis &a : AxisRecords()) a.scale = 1, a.maxExtent = 1, a.minExtent = -1, a.maxForce = 10;
    PF_ALL.limitEnable = kLimitThermal | kLimitVelocity | kLimitPosition | kLimitAcceleration;
    InitServo();
}

void BM_ServoIterateOnce(benchmark::State &state) {
    OpenDummy(static_cast<int>(state.range(0)), "CLIENT");
    for (auto _ : state) benchmark::DoNotOptimize(ServoIterateOnce());
    DCClose();
}
BENCHMARK(BM_ServoIterateOnce)->Arg(3)->Arg(12);

std::vector<double> *tickCosts;

// Times the servo timer's procedure, the tick as the TIMER driver runs it.
void TimedTick() {
    auto t0 = Clock::now();
    ServoTimerProc();
    double cost = std::chrono::duration<double>(Clock::now() - t0).count();
    if (tickCosts->size() < tickCosts->capacity()) tickCosts->push_back(cost);
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

// Two seconds of the 1 kHz servo thread, then as many ticks back to back on this thread.
void BM_TickInRunningServoThread(benchmark::State &state) {
    OpenDummy(3, "COMM"); // servoing; only the timer below ticks
    std::vector<double> inThread, hot;
    inThread.reserve(4000);
    hot.reserve(4000);
    for (auto _ : state) {
        tickCosts = &inThread;
        ServoTimerStart(0.001, PF_ALL.timerSpin, TimedTick);
        PF_Sleep(2.0);
        ServoTimerStop();
        for (size_t i = 0; i < inThread.size(); ++i) {
            auto t0 = Clock::now();
            ServoTimerProc();
            hot.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        }
    }
    DCClose();
    const double threadP50 = Percentile(inThread, 0.5), hotP50 = Percentile(hot, 0.5);
    state.SetLabel("3 axis records; timed around the timer's procedure");
    state.counters["in_thread_p50_ns"] = threadP50 * 1e9;
    state.counters["in_thread_p99_ns"] = Percentile(inThread, 0.99) * 1e9;
    state.counters["hot_p50_ns"] = hotP50 * 1e9;
    state.counters["hot_p99_ns"] = Percentile(hot, 0.99) * 1e9;
    state.counters["ratio_p50"] = hotP50 > 0 ? threadP50 / hotP50 : 0;
    state.counters["ticks"] = static_cast<double>(inThread.size());
}
BENCHMARK(BM_TickInRunningServoThread)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
