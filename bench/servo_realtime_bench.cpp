// The TIMER servo driver's wake-up latency at 1 ms against cyclictest (Debian's rt-tests), each
// under SCHED_OTHER and SCHED_FIFO, on the idle machine and under a stress-ng load that this
// benchmark starts and stops itself. The four sides run in interleaved windows (driver and
// cyclictest, normal and real-time, the order reversed every other window), pinned to one CPU
// with the same timer slack and memory locking for the real-time sides; each prints p50, p99 and
// max latency after the deadline, its late wake-ups (a period or more after the deadline) and the
// periods lost to them. Both skip the periods a late wake-up overran, so one stall is one late
// wake-up on either side whatever its length. Where real-time scheduling is refused
// the real-time sides are left out and the benchmark says so.
//
// ZANDREL_BENCH_SECONDS: each side's total per load (default 60, in windows of 1 s);
// ZANDREL_RT_PRIORITY: the SCHED_FIFO priority (default 80); ZANDREL_RT_IDLE_ONLY=1 skips the load.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "servo/pf_server.h"
#include "servo/pf_time.h"
#include "servo/servo_driver.h"
#include "server/server_lifecycle.h"
#include "servo/servo_iterate.h"
#include "servo/servo_realtime.h"
#include "servo/servo_timer.h"

namespace {

constexpr int kPeriodUs = 1000;
constexpr int kHistogramUs = 2000; // cyclictest's histogram range; later samples count as overflows

int EnvInt(const char *name, int fallback) {
    const char *s = std::getenv(name);
    int v = s ? std::atoi(s) : 0;
    return v > 0 ? v : fallback;
}

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Latencies in whole microseconds, as cyclictest's histogram keeps them.
struct Latencies {
    std::vector<uint64_t> bins = std::vector<uint64_t>(kHistogramUs, 0);
    uint64_t overflows = 0, count = 0, lost = 0;
    long max = 0;
    void Add(long us, uint64_t n = 1) {
        if (us < 0) us = 0;
        if (us < kHistogramUs) bins[static_cast<size_t>(us)] += n;
        else overflows += n;
        count += n;
        max = std::max(max, us);
    }
    long Quantile(double q) const {
        if (count == 0) return 0;
        const uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count)));
        uint64_t seen = 0;
        for (size_t us = 0; us < bins.size(); ++us) {
            seen += bins[us];
            if (seen >= rank) return static_cast<long>(us);
        }
        return max;
    }
    // Wake-ups a whole period or more late, counted alike on both sides.
    uint64_t LateWakeups() const {
        uint64_t n = overflows;
        for (size_t us = kPeriodUs; us < bins.size(); ++us) n += bins[us];
        return n;
    }
};

struct Side {
    Latencies lat;
    int windows = 0;
    bool ran = false;
};

// ---- The driver: the real TIMER thread ticking the dummy device, its wake-ups stamped.

std::vector<int64_t> *stamps;

// Runs in the servo tick: the lateness against the tick's deadline, then the real tick.
void StampedTick() {
    if (stamps->size() < stamps->capacity()) stamps->push_back(NowNs() - ServoTimerDeadlineNs());
    ServoTimerProc();
}

bool DriverWindow(int seconds, int priority, int cpu, Side &side) {
    std::vector<int64_t> window;
    window.reserve(static_cast<size_t>(seconds) * 1000 + 64);
    stamps = &window;
    if (priority > 0) setenv("ZANDREL_LOCK_MEMORY", "1", 1); // as cyclictest -m
    const bool started = ServoTimerStart(kPeriodUs * 1e-6, 0, StampedTick, ServoSchedule{priority, cpu});
    const ServoScheduled got = ServoScheduleCurrent();
    if (started) PF_Sleep(seconds);
    ServoTimerStop();
    unsetenv("ZANDREL_LOCK_MEMORY");
    if (!started || (priority > 0 && got.policy != SCHED_FIFO)) return false;
    for (int64_t ns : window) side.lat.Add(static_cast<long>(ns / 1000));
    side.lat.lost += ServoTimerGetStats().missed; // the periods the driver skipped
    ++side.windows;
    side.ran = true;
    return true;
}

// ---- cyclictest in a process of its own, its histogram read back.

bool Found(const char *program) {
    const char *path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    while (from <= dirs.size()) {
        size_t to = dirs.find(':', from);
        if (to == std::string::npos) to = dirs.size();
        std::string candidate = dirs.substr(from, to - from) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        from = to + 1;
    }
    return false;
}

bool CyclictestWindow(int seconds, int priority, int cpu, Side &side) {
    int out[2];
    if (pipe(out) != 0) return false;
    std::vector<std::string> args = {"cyclictest", "-q", "-t", "1", "-i", std::to_string(kPeriodUs),
                                     "-D", std::to_string(seconds), "-h", std::to_string(kHistogramUs),
                                     // Without it cyclictest holds /dev/cpu_dma_latency at 0 during its
                                     // windows only, which would favour it over the driver's.
                                     "--default-system"};
    if (cpu >= 0) args.insert(args.end(), {"-a", std::to_string(cpu)});
    if (priority > 0) args.insert(args.end(), {"-m", "-p", std::to_string(priority)});
    pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        close(out[0]);
        prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); // the driver's slack; kept across exec
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp("cyclictest", argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    Latencies window;
    long reportedMax = -1;
    unsigned long long overflows = 0;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        long us;
        unsigned long long n;
        if (std::sscanf(line.c_str(), "%ld %llu", &us, &n) == 2 && line[0] != '#') {
            if (n) window.Add(us, n);
        } else if (std::sscanf(line.c_str(), "# Max Latencies: %ld", &us) == 1) {
            reportedMax = us;
        } else if (std::sscanf(line.c_str(), "# Histogram Overflows: %llu", &n) == 1) {
            overflows = n;
        }
    }
    if (window.count == 0 && overflows == 0) return false;
    window.overflows += overflows;
    window.count += overflows;
    if (reportedMax > window.max) window.max = reportedMax;
    for (size_t us = 0; us < window.bins.size(); ++us) side.lat.bins[us] += window.bins[us];
    side.lat.overflows += window.overflows;
    side.lat.count += window.count;
    side.lat.max = std::max(side.lat.max, window.max);
    // cyclictest skips the periods a late wake-up overran: those are the samples it did not take.
    const uint64_t expected = static_cast<uint64_t>(seconds) * 1000000 / kPeriodUs;
    side.lat.lost += window.count < expected ? expected - window.count : 0;
    ++side.windows;
    side.ran = true;
    return true;
}

// ---- The load.

class StressLoad {
  public:
    bool Start() {
        const std::string cpus = std::to_string(std::max(1u, std::thread::hardware_concurrency()));
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            setpgid(0, 0); // stopped as one group, workers included
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            execlp("stress-ng", "stress-ng", "--cpu", cpus.c_str(), "--io", "2", "--vm", "1",
                   static_cast<char *>(nullptr));
            _exit(127);
        }
        setpgid(pid_, pid_);
        PF_Sleep(1.0); // the workers start and the load settles before the first window
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        return true;
    }
    ~StressLoad() { Stop(); }
    void Stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            PF_Sleep(0.05);
        }
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        PF_Sleep(0.5); // the workers' exits settle before an idle window could start
    }

  private:
    pid_t pid_ = -1;
};

// ---- Placement and permission.

int LastAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) last = c;
    return last;
}

// Whether a thread of this process may run under SCHED_FIFO at the priority; why not, if not.
bool RealtimeAllowed(int priority, std::string *why) {
    bool ok = false;
    std::thread probe([&] {
        sched_param p{};
        p.sched_priority = priority;
        int e = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
        ok = e == 0;
        if (!ok) *why = std::strerror(e);
    });
    probe.join();
    return ok;
}

void Print(const char *load, const char *policy, int priority, int cpu, const Side &driver, const Side &ref,
           int seconds) {
    const Latencies &d = driver.lat, &c = ref.lat;
    const double p99Ratio = c.Quantile(0.99) > 0 ? static_cast<double>(d.Quantile(0.99)) / c.Quantile(0.99) : 0;
    const double maxRatio = c.max > 0 ? static_cast<double>(d.max) / static_cast<double>(c.max) : 0;
    std::printf("%-6s %-11s prio %2d CPU %d: TIMER p50 %ld us, p99 %ld us, max %ld us, late %llu (lost %llu)", load,
                policy, priority, cpu, d.Quantile(0.5), d.Quantile(0.99), d.max,
                static_cast<unsigned long long>(d.LateWakeups()), static_cast<unsigned long long>(d.lost));
    if (ref.ran)
        std::printf(" | cyclictest p50 %ld us, p99 %ld us, max %ld us, late %llu (lost %llu) | ratio p99 %.2f, max %.2f",
                    c.Quantile(0.5), c.Quantile(0.99), c.max, static_cast<unsigned long long>(c.LateWakeups()),
                    static_cast<unsigned long long>(c.lost), p99Ratio,
                    maxRatio);
    std::printf(" (%d+%d windows of %d s, interleaved)\n", driver.windows, ref.windows, seconds);
}

void BM_TimerAgainstCyclictest(benchmark::State &state) {
    const int total = EnvInt("ZANDREL_BENCH_SECONDS", 60);
    const int window = 1; // short windows, so that a burst of the machine's noise falls on every side alike
    const int windows = std::max(1, total);
    const int priority = std::min(99, EnvInt("ZANDREL_RT_PRIORITY", 80));
    const int cpu = LastAllowedCpu();
    std::string why;
    const bool realtime = RealtimeAllowed(priority, &why);
    const bool cyclictest = Found("cyclictest");
    const bool stress = Found("stress-ng") && !std::getenv("ZANDREL_RT_IDLE_ONLY");
    std::printf("servo timer latency after each 1 ms deadline; every side pinned to CPU %d, timer slack 1 ns%s\n",
                cpu, realtime ? ", memory locked under SCHED_FIFO" : "");
    if (!realtime)
        std::printf("real-time scheduling refused here (SCHED_FIFO %d: %s): only SCHED_OTHER is measured; see the "
                    "README on granting it\n",
                    priority, why.c_str());
    if (!cyclictest) std::printf("cyclictest not found (Debian's rt-tests): the driver alone is measured\n");
    if (!stress) std::printf("no load: stress-ng not found (Debian's stress-ng) or ZANDREL_RT_IDLE_ONLY set\n");

    PF_ALL.numAxes = 3;
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "COMM");
    DCSelectDeviceType("Dummy");
    InitServo(); // servoing, but nothing ticks until the timer does

    struct Load {
        const char *name;
        Side driver[2], ref[2]; // [0] SCHED_OTHER, [1] SCHED_FIFO
    } loads[2] = {{"idle", {}, {}}, {"loaded", {}, {}}};
    bool failed = false;
    for (auto _ : state) {
        for (int l = 0; l < (stress ? 2 : 1); ++l) {
            StressLoad load;
            if (l == 1 && !load.Start()) {
                std::printf("stress-ng would not start: no loaded figures\n");
                break;
            }
            Load &L = loads[l];
            for (int w = 0; w < windows; ++w) {
                // A B B A over the four sides: every other window runs them in reverse.
                int order[4] = {0, 1, 2, 3};
                if (w % 2) std::reverse(order, order + 4);
                for (int k : order) {
                    const int fifo = k / 2;
                    const bool isDriver = k % 2 == 0;
                    if (fifo && !realtime) continue;
                    if (!isDriver && !cyclictest) continue;
                    const int prio = fifo ? priority : 0;
                    bool ok = isDriver ? DriverWindow(window, prio, cpu, L.driver[fifo])
                                       : CyclictestWindow(window, prio, cpu, L.ref[fifo]);
                    failed |= !ok;
                }
            }
        }
    }
    DCClose();
    for (Load &L : loads) {
        for (int fifo = 0; fifo < 2; ++fifo) {
            if (!L.driver[fifo].ran) continue;
            Print(L.name, fifo ? "SCHED_FIFO" : "SCHED_OTHER", fifo ? priority : 0, cpu, L.driver[fifo], L.ref[fifo],
                  window);
            const std::string key = std::string(L.name) + (fifo ? "_fifo" : "_other");
            const Latencies &d = L.driver[fifo].lat, &c = L.ref[fifo].lat;
            state.counters[key + "_p99_us"] = static_cast<double>(d.Quantile(0.99));
            state.counters[key + "_max_us"] = static_cast<double>(d.max);
            state.counters[key + "_late"] = static_cast<double>(d.LateWakeups());
            if (L.ref[fifo].ran) {
                state.counters[key + "_ct_p99_us"] = static_cast<double>(c.Quantile(0.99));
                state.counters[key + "_ct_max_us"] = static_cast<double>(c.max);
                state.counters[key + "_ct_late"] = static_cast<double>(c.LateWakeups());
            }
        }
    }
    if (failed) std::printf("some windows failed to run (cyclictest's exit or the servo timer) and are left out\n");
}
BENCHMARK(BM_TimerAgainstCyclictest)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
