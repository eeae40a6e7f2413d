// Period accuracy of the TIMER servo driver at 1 ms against a bare clock_nanosleep loop measured in
// the same run. Reports |period - 1 ms| statistics and their ratios to the bare loop's.
// ZANDREL_BENCH_SECONDS sets the length of each run (default 10 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "servo/pf_server.h"
#include "servo/pf_time.h"
#include "servo/servo_driver.h"
#include "servo/servo_iterate.h"
#include "servo/servo_timer.h"

namespace {

constexpr double kPeriod = 0.001;

double RunSeconds() {
    const char *s = std::getenv("ZANDREL_BENCH_SECONDS");
    double v = s ? std::atof(s) : 10.0;
    return v > 0 ? v : 10.0;
}

struct PeriodStats {
    double mean, p50, p99, max;
    double late; // periods more than 100 us off
};

PeriodStats Analyse(const std::vector<double> &stamps) {
    std::vector<double> err;
    for (size_t i = 1; i < stamps.size(); ++i) err.push_back(std::fabs(stamps[i] - stamps[i - 1] - kPeriod));
    if (err.empty()) return {0, 0, 0, 0, 0};
    double sum = 0, late = 0;
    for (double e : err) sum += e, late += e > 100e-6;
    std::sort(err.begin(), err.end());
    return {sum / err.size(), err[err.size() / 2], err[err.size() * 99 / 100], err.back(), late};
}

// The reference: a loop sleeping to absolute 1 ms deadlines with the thread's default timer slack.
std::vector<double> BareLoop(double seconds) {
    std::vector<double> stamps;
    stamps.reserve(static_cast<size_t>(seconds / kPeriod) + 16);
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const double end = PF_ClockTime() + seconds;
    while (PF_ClockTime() < end) {
        next.tv_nsec += 1000000;
        if (next.tv_nsec >= 1000000000) next.tv_nsec -= 1000000000, ++next.tv_sec;
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
        stamps.push_back(PF_ClockTime());
    }
    return stamps;
}

std::vector<double> *driverStamps;

void StampedTick() {
    ServoTimerProc();
    if (driverStamps->size() < driverStamps->capacity()) driverStamps->push_back(PF_ClockTime());
}

// The TIMER driver's own timer running real servo ticks on the dummy device.
std::vector<double> DriverLoop(double seconds, double spin) {
    std::vector<double> stamps;
    stamps.reserve(static_cast<size_t>(seconds / kPeriod) + 16);
    driverStamps = &stamps;
    ServoTimerStart(kPeriod, spin, StampedTick);
    PF_Sleep(seconds);
    ServoTimerStop();
    return stamps;
}

void Report(benchmark::State &state, const PeriodStats &s, const PeriodStats &bare) {
    state.counters["mean_us"] = s.mean * 1e6;
    state.counters["p50_us"] = s.p50 * 1e6;
    state.counters["p99_us"] = s.p99 * 1e6;
    state.counters["max_us"] = s.max * 1e6;
    state.counters["late"] = s.late;
    state.counters["bare_p50_us"] = bare.p50 * 1e6;
    state.counters["bare_p99_us"] = bare.p99 * 1e6;
    state.counters["p50_ratio"] = bare.p50 > 0 ? s.p50 / bare.p50 : 0;
    state.counters["p99_ratio"] = bare.p99 > 0 ? s.p99 / bare.p99 : 0;
    state.counters["bare_late"] = bare.late;
}

void BM_TimerPeriod(benchmark::State &state) {
    const double seconds = RunSeconds();
    const double spin = static_cast<double>(state.range(0)) * 1e-6;
    PF_ALL.numAxes = 3;
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "COMM");
    DCSelectDeviceType("Dummy");
    InitServo(); // servoing, but nothing ticks until the timer below does
    for (auto _ : state) {
        PeriodStats bare = Analyse(BareLoop(seconds));
        PeriodStats driver = Analyse(DriverLoop(seconds, spin));
        Report(state, driver, bare);
    }
    DCClose();
}
BENCHMARK(BM_TimerPeriod)->ArgName("spin_us")->Arg(0)->Arg(30)->Arg(60)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
