// The IForce driver's tick exchange against hapsim: one forces frame out (6 bytes) and the position
// report it brings back (8 bytes) through the writer and the reader, beside a raw round trip of the
// same byte counts on a second pseudo-terminal with a bare echo process, measured in the same run.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/pty_placement.h"
#include "devices/device_channel.h"
#include "servo/config_parse.h"
#include "servo/pf_server.h"
#include "tests/support/hapsim_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kOut = 6; // a forces frame
constexpr size_t kIn = 8;  // a position report

bool WaitIn(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1;
}

// A pseudo-terminal whose other end is a child process that answers every 6 bytes with 8.
struct RawEcho {
    RawEcho() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        char name[128];
        if (ptsname_r(master, name, sizeof name) != 0) return;
        slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return;
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        child = fork();
        if (child == 0) {
            uint8_t buf[64] = {};
            for (;;) {
                size_t got = 0;
                while (got < kOut) {
                    ssize_t n = ::read(master, buf + got, kOut - got);
                    if (n <= 0) _exit(0);
                    got += static_cast<size_t>(n);
                }
                if (::write(master, buf, kIn) != static_cast<ssize_t>(kIn)) _exit(0);
            }
        }
    }
    ~RawEcho() {
        if (child > 0) {
            kill(child, SIGTERM);
            waitpid(child, nullptr, 0);
        }
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }
    bool Ok() const { return child > 0; }
    void RoundTrips(int n) {
        uint8_t buf[1000] = {};
        for (int i = 0; i < n; ++i) {
            if (::write(slave, buf, kOut) != static_cast<ssize_t>(kOut)) return;
            size_t got = 0;
            while (got < kIn && WaitIn(slave)) {
                ssize_t r = ::read(slave, buf, sizeof buf);
                if (r <= 0) return;
                got += static_cast<size_t>(r);
            }
        }
    }
    int master = -1, slave = -1;
    pid_t child = -1;
};

int Line(const char *line) {
    size_t answer = 0;
    char text[256];
    if (!PFConfigParse(line, text, sizeof text, &answer)) return 0;
    return PF_ALL.deviceType[0] ? DCParse() : 1;
}

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// The raw reference and the driver alternate in short rounds, so that both meet the same machine
// state; each reports its median round and the 10 % .. 90 % range of its rounds (spread), with the
// CPUs both ran on.
void BM_IForceTickAgainstRawPty(benchmark::State &state) {
    ptyplacement::Placement placement(state.range(0));
    if (!placement.Ok()) {
        state.SkipWithError("no CPU for this placement");
        return;
    }
    hapsimfixture::Hapsim sim({"CHForceFX"});
    RawEcho raw;
    placement.Client();
    if (!sim.Started() || !raw.Ok()) {
        state.SkipWithError("hapsim or a pseudo-terminal is not available");
        return;
    }
    // A period below 1 ms sends the reporting period 0: a report behind every forces frame, the
    // exchange one tick makes with a stick reporting once a period.
    for (const char *l : {"Version: 2.0", "NumPAxes: 2", "NumToggles: 16", "DeviceType: IForce",
                          "Servo: CLIENT", "Timer: 0.5", "IFORCE: COM1 38400", "DC_Initialize: 1"})
        if (!Line(l)) {
            state.SkipWithError(PF_ALL.errorText);
            return;
        }
    const int fd = static_cast<DeviceFdPrivate *>(PF_ALL.channel->priv.get())->fd;
    auto tick = [&](int n) {
        for (int i = 0; i < n; ++i) {
            PF_ALL.axes[0].forceOut = i % 50;
            DCPutData();
            WaitIn(fd);
            DCGetData();
        }
    };
    tick(200); // warm-up
    constexpr int kPerRound = 200, kRounds = 31;
    std::vector<double> r, l;
    for (auto _ : state) {
        for (int k = 0; k < kRounds; ++k) {
            auto t0 = Clock::now();
            raw.RoundTrips(kPerRound);
            auto t1 = Clock::now();
            tick(kPerRound);
            auto t2 = Clock::now();
            r.push_back(std::chrono::duration<double>(t1 - t0).count() / kPerRound * 1e6);
            l.push_back(std::chrono::duration<double>(t2 - t1).count() / kPerRound * 1e6);
        }
    }
    const double rm = Quantile(r, 0.5), lm = Quantile(l, 0.5);
    state.counters["raw_us"] = rm;
    state.counters["iforce_us"] = lm;
    state.counters["ratio"] = lm / rm;
    std::printf("iforce tick %.2f us [%.2f .. %.2f], raw pty round trip %.2f us [%.2f .. %.2f], ratio %.3f "
                "(%s; median of %d rounds of %d ticks, 10%%..90%% of the rounds in brackets)\n",
                lm, Quantile(l, 0.1), Quantile(l, 0.9), rm, Quantile(r, 0.1), Quantile(r, 0.9), lm / rm,
                placement.Describe().c_str(), kRounds, kPerRound);
    PF_ALL.channel.reset(); // the line closes with the process; no closing dialogue
    PF_ALL.deviceInitialized = 0;
    PF_ALL.deviceType[0] = '\0'; // the next placement installs its own channel
}
BENCHMARK(BM_IForceTickAgainstRawPty)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
