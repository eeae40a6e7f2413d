// The cost of one servo tick on the dummy device: back to back in a hot loop, with 3 and 12 axis
// records, and inside the running 1 kHz TIMER servo thread, where each tick finds its caches cold
// after a millisecond of sleep. The second is measured beside a hot loop in the same run, in
// several samples that alternate the two on one CPU, with the spread of the samples' ratios.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "servo/pf_server.h"
#include "servo/pf_time.h"
#include "servo/servo_driver.h"
#include "server/server_lifecycle.h"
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

// The first CPU this process may use: the servo thread and the hot loop both run there.
int FirstAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) return c;
    return -1;
}

// Samples of half a second of the 1 kHz servo thread, each followed by as many ticks back to back
// on this thread, both pinned to the same CPU.
void BM_TickInRunningServoThread(benchmark::State &state) {
    constexpr int kSamples = 8;
    constexpr double kSampleSeconds = 0.5;
    OpenDummy(3, "COMM"); // servoing; only the timer below ticks
    const int cpu = FirstAllowedCpu();
    cpu_set_t saved;
    CPU_ZERO(&saved);
    sched_getaffinity(0, sizeof saved, &saved);
    if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    std::vector<double> inThread, hot, ratios;
    std::vector<double> sample;
    sample.reserve(static_cast<size_t>(kSampleSeconds * 1000) + 64);
    for (auto _ : state) {
        for (int k = 0; k < kSamples; ++k) {
            sample.clear();
            tickCosts = &sample;
            ServoTimerStart(0.001, PF_ALL.timerSpin, TimedTick, ServoSchedule{0, cpu});
            PF_Sleep(kSampleSeconds);
            ServoTimerStop();
            std::vector<double> hotSample;
            hotSample.reserve(sample.size());
            for (size_t i = 0; i < sample.size(); ++i) {
                auto t0 = Clock::now();
                ServoTimerProc();
                hotSample.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
            }
            const double h = Percentile(hotSample, 0.5);
            ratios.push_back(h > 0 ? Percentile(sample, 0.5) / h : 0);
            inThread.insert(inThread.end(), sample.begin(), sample.end());
            hot.insert(hot.end(), hotSample.begin(), hotSample.end());
        }
    }
    sched_setaffinity(0, sizeof saved, &saved);
    DCClose();
    const double threadP50 = Percentile(inThread, 0.5), hotP50 = Percentile(hot, 0.5);
    char label[96];
    std::snprintf(label, sizeof label, "3 axis records; servo thread and hot loop on CPU %d; %d samples of %.1f s",
                  cpu, kSamples, kSampleSeconds);
    state.SetLabel(label);
    state.counters["in_thread_p50_ns"] = threadP50 * 1e9;
    state.counters["in_thread_p99_ns"] = Percentile(inThread, 0.99) * 1e9;
    state.counters["hot_p50_ns"] = hotP50 * 1e9;
    state.counters["hot_p99_ns"] = Percentile(hot, 0.99) * 1e9;
    state.counters["ratio_p50"] = Percentile(ratios, 0.5);
    state.counters["ratio_min"] = Percentile(ratios, 0.0);
    state.counters["ratio_max"] = Percentile(ratios, 1.0);
    state.counters["ticks"] = static_cast<double>(inThread.size());
    std::printf("tick in the servo thread / hot loop, per sample: median %.2f [%.2f .. %.2f] over %d samples "
                "(CPU %d)\n",
                Percentile(ratios, 0.5), Percentile(ratios, 0.0), Percentile(ratios, 1.0), kSamples, cpu);
}
BENCHMARK(BM_TickInRunningServoThread)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
