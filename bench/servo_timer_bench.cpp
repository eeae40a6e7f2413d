// Period accuracy of the TIMER servo driver at 1 ms against a bare clock_nanosleep loop measured in
// the same run. The bare loop runs on a thread of its own with the driver's timer slack, its spin
// before each deadline and its rule for missed periods (skipped, not fired in a burst). The two
// alternate in short windows (A B B A ...), so both see the same machine. Reports |period - 1 ms|
// at the median and p99 for both, their ratios, the periods each missed (by the timer's rule and
// by gaps between wake-ups) and the share of a CPU each side's process time took while it ran.
//
// The spin before each deadline is the driver's own: ZANDREL_TIMER_SPIN_US when set (then the only
// case run), else off and 60 us. ZANDREL_BENCH_SECONDS sets each side's total time (default 10 s,
// in ten windows).
#include <benchmark/benchmark.h>

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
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

constexpr double kPeriod = 0.001;
constexpr int64_t kPeriodNs = 1000000;
constexpr int kWindows = 10;

double TotalSeconds() {
    const char *s = std::getenv("ZANDREL_BENCH_SECONDS");
    double v = s ? std::atof(s) : 10.0;
    return v > 0 ? v : 10.0;
}

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Wake-up stamps of one side; a gap of more than one and a half periods counts its lost periods as
// missed and is left out of the period errors.
struct Samples {
    std::vector<double> errors;
    uint64_t missed = 0;
    void AddWindow(const std::vector<int64_t> &stamps) {
        for (size_t i = 1; i < stamps.size(); ++i) {
            double gap = static_cast<double>(stamps[i] - stamps[i - 1]) * 1e-9;
            if (gap > 1.5 * kPeriod) {
                missed += static_cast<uint64_t>(std::lround(gap / kPeriod)) - 1;
                continue;
            }
            errors.push_back(std::fabs(gap - kPeriod));
        }
    }
};

struct Spread {
    double p50, p99, max;
};

Spread Of(std::vector<double> v) {
    if (v.empty()) return {0, 0, 0};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)], v.back()};
}

// Process CPU time over wall time for one window: what the spin costs, measured alike for both.
class CpuShare {
  public:
    CpuShare() : cpu0_(Now(CLOCK_PROCESS_CPUTIME_ID)), wall0_(Now(CLOCK_MONOTONIC)) {}
    double Share() const {
        const double wall = Now(CLOCK_MONOTONIC) - wall0_;
        return wall > 0 ? (Now(CLOCK_PROCESS_CPUTIME_ID) - cpu0_) / wall : 0;
    }

  private:
    static double Now(clockid_t clock) {
        timespec ts;
        clock_gettime(clock, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    double cpu0_, wall0_;
};

// The reference: absolute 1 ms deadlines on a thread of its own, slack, spin and missed-period
// rule as the driver's timer.
std::vector<int64_t> BareWindow(double seconds, int64_t spinNs, uint64_t *missedByRule) {
    std::vector<int64_t> stamps;
    stamps.reserve(static_cast<size_t>(seconds / kPeriod) + 16);
    std::thread t([&] {
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
        const int64_t end = NowNs() + static_cast<int64_t>(seconds * 1e9);
        int64_t deadline = NowNs() + kPeriodNs;
        while (deadline < end) {
            const int64_t wake = deadline - spinNs;
            timespec ts{static_cast<time_t>(wake / 1000000000), static_cast<long>(wake % 1000000000)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
            }
            while (spinNs > 0 && NowNs() < deadline) {
            }
            stamps.push_back(NowNs());
            deadline += kPeriodNs;
            int64_t now = NowNs();
            if (now >= deadline) {
                int64_t lost = (now - deadline) / kPeriodNs + 1;
                *missedByRule += static_cast<uint64_t>(lost);
                deadline += lost * kPeriodNs;
            }
        }
    });
    t.join();
    return stamps;
}

std::vector<int64_t> *driverStamps;

// Stamps the wake-up, then runs the real servo tick as the driver does.
void StampedTick() {
    if (driverStamps->size() < driverStamps->capacity()) driverStamps->push_back(NowNs());
    ServoTimerProc();
}

std::vector<int64_t> DriverWindow(double seconds, double spin, uint64_t *missedByRule) {
    std::vector<int64_t> stamps;
    stamps.reserve(static_cast<size_t>(seconds / kPeriod) + 16);
    driverStamps = &stamps;
    ServoTimerStart(kPeriod, spin, StampedTick);
    PF_Sleep(seconds);
    ServoTimerStop();
    *missedByRule += ServoTimerGetStats().missed;
    return stamps;
}

void BM_TimerPeriod(benchmark::State &state) {
    const double window = TotalSeconds() / kWindows;
    const double spin = state.range(0) >= 0 ? static_cast<double>(state.range(0)) * 1e-6 : PF_ALL.timerSpin;
    PF_ALL.numAxes = 3;
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "COMM");
    DCSelectDeviceType("Dummy");
    InitServo(); // servoing, but nothing ticks until the timer below does
    Samples bare, driver;
    uint64_t bareRule = 0, driverRule = 0;
    const int64_t spinNs = static_cast<int64_t>(spin * 1e9);
    std::vector<double> driverCpu, bareCpu;
    auto runDriver = [&] {
        CpuShare c;
        driver.AddWindow(DriverWindow(window, spin, &driverRule));
        driverCpu.push_back(c.Share());
    };
    auto runBare = [&] {
        CpuShare c;
        bare.AddWindow(BareWindow(window, spinNs, &bareRule));
        bareCpu.push_back(c.Share());
    };
    for (auto _ : state) {
        for (int w = 0; w < kWindows; ++w) {
            const bool driverFirst = (w % 4 == 1 || w % 4 == 2); // A B B A: bare, driver, driver, bare
            if (driverFirst) runDriver();
            runBare();
            if (!driverFirst) runDriver();
        }
    }
    DCClose();
    const Spread d = Of(driver.errors), b = Of(bare.errors);
    char label[80];
    std::snprintf(label, sizeof label, "spin %.0f us, %d windows of %.2f s each side", spin * 1e6, kWindows,
                  window);
    state.SetLabel(label);
    state.counters["p50_us"] = d.p50 * 1e6;
    state.counters["p99_us"] = d.p99 * 1e6;
    state.counters["max_us"] = d.max * 1e6;
    state.counters["bare_p50_us"] = b.p50 * 1e6;
    state.counters["bare_p99_us"] = b.p99 * 1e6;
    state.counters["bare_max_us"] = b.max * 1e6;
    state.counters["p50_ratio"] = b.p50 > 0 ? d.p50 / b.p50 : 0;
    state.counters["p99_ratio"] = b.p99 > 0 ? d.p99 / b.p99 : 0;
    state.counters["missed"] = static_cast<double>(driverRule);
    state.counters["bare_missed"] = static_cast<double>(bareRule);
    state.counters["missed_gaps"] = static_cast<double>(driver.missed);
    state.counters["bare_missed_gaps"] = static_cast<double>(bare.missed);
    const double dCpu = Of(driverCpu).p50, bCpu = Of(bareCpu).p50;
    state.counters["cpu_pct"] = dCpu * 100;
    state.counters["bare_cpu_pct"] = bCpu * 100;
    std::printf("TIMER spin %.0f us: p50 %.1f us, p99 %.1f us, max %.1f us, missed %llu (gaps %llu), CPU %.1f %% | "
                "bare loop: p50 %.1f us, p99 %.1f us, max %.1f us, missed %llu (gaps %llu), CPU %.1f %% | "
                "ratio p50 %.2f, p99 %.2f (unpinned; %d windows of %.2f s each side, ABBA)\n",
                spin * 1e6, d.p50 * 1e6, d.p99 * 1e6, d.max * 1e6, static_cast<unsigned long long>(driverRule),
                static_cast<unsigned long long>(driver.missed), dCpu * 100, b.p50 * 1e6, b.p99 * 1e6, b.max * 1e6,
                static_cast<unsigned long long>(bareRule), static_cast<unsigned long long>(bare.missed), bCpu * 100,
                b.p50 > 0 ? d.p50 / b.p50 : 0, b.p99 > 0 ? d.p99 / b.p99 : 0, kWindows, window);
}

void SpinCases(benchmark::internal::Benchmark *b) {
    const char *env = std::getenv("ZANDREL_TIMER_SPIN_US");
    if (env && *env)
        b->Arg(-1); // the server record's own spin, read from the environment
    else
        b->Arg(0)->Arg(60);
}
BENCHMARK(BM_TimerPeriod)->ArgName("spin_us")->Apply(SpinCases)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
