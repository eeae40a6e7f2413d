// The motion-controller driver against hapsim: one servo tick's device read and write (the 8-byte
// reply to the previous packet, then the next 8-byte force packet, the shipped joystick's format)
// beside the same exchange of raw bytes on a second pseudo-terminal with a bare echo process, in
// the same run, both with one packet in flight; and the
// servo rate the TIMER driver reaches with the device.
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
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/pty_reference.h"
#include "devices/device_channel.h"
#include "server/config_parse.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"
#include "tests/support/hapsim_fixture.h"
#include "tests/support/setup_line.h"

namespace {

using ptyreference::Quantile;
using ptyreference::WaitIn;

using Clock = std::chrono::steady_clock;

constexpr size_t kPacket = 8; // FF, two 2-byte forces, a 2-byte valuator slot, the toggle byte

int Line(const std::string &line) {
    return setupline::Run(line).ok;
}

// The shipped joystick's configuration, on the servo driver given.
bool OpenJoystick(const char *servo) {
    std::ifstream in(std::string(ZANDREL_SOURCE_DIR) + "/config/zandrel_joystick3.cfg");
    if (!in) return false;
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l[0] == '!') continue;
        if (!Line(l)) return false;
    }
    return Line(std::string("Servo: ") + servo) && Line("DC_Initialize: 1");
}

void CloseDevice() {
    EndSI();
    ServerLock lock;
    DCClose();
}

// The driver against the raw reference, in alternating rounds (see CompareRounds).
void BM_ImcTickAgainstRawPty(benchmark::State &state) {
    ptyreference::Placement placement(state.range(0));
    if (!placement.Ok()) {
        state.SkipWithError("no CPU for this placement");
        return;
    }
    hapsimfixture::Hapsim sim({"ZandrelJoystick3"});
    ptyreference::RawEcho raw(kPacket, kPacket);
    placement.Client();
    if (!sim.Started() || !raw.Ok() || !OpenJoystick("CLIENT")) {
        state.SkipWithError("hapsim or a pseudo-terminal is not available");
        return;
    }
    // One tick's device traffic in the tick's order: the reader takes the reply to the previous
    // tick's packet, the writer sends the next.
    auto tick = [&](int n) {
        ServerLock lock;
        for (int i = 0; i < n; ++i) {
            PF_ALL.axes[0].forceOut = i % 50;
            DCGetData();
            DCPutData();
        }
    };
    tick(200); // warm-up; the watchdog commands go out here
    ptyreference::CompareRounds(
        state, placement, "imc tick read+write", "raw pty exchange", [&](int n) { raw.Exchanges(n); }, tick);
    CloseDevice();
}
BENCHMARK(BM_ImcTickAgainstRawPty)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// The TIMER driver at its 1 ms period with the device on hapsim: ticks per second over rounds of
// 200 ms (median; spread: 10 % .. 90 %), against the nominal 1000, on the CPUs the process may use.
void BM_ImcTimerServoRate(benchmark::State &state) {
    hapsimfixture::Hapsim sim({"ZandrelJoystick3"});
    if (!sim.Started() || !OpenJoystick("TIMER") || !Line("PF_StartServoing: 1")) {
        state.SkipWithError("hapsim or a pseudo-terminal is not available");
        return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::vector<double> rates;
    for (auto _ : state) {
        for (int k = 0; k < 15; ++k) {
            uint32_t before;
            {
                ServerLock lock;
                before = PF_ALL.tickCount;
            }
            auto t0 = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            uint32_t after;
            {
                ServerLock lock;
                after = PF_ALL.tickCount;
            }
            rates.push_back((after - before) / std::chrono::duration<double>(Clock::now() - t0).count());
        }
    }
    const double m = Quantile(rates, 0.5);
    state.counters["rate_hz"] = m;
    state.counters["of_nominal"] = m / 1000;
    std::printf("imc TIMER servo %.1f ticks/s [%.1f .. %.1f], %.3f of the nominal 1000 "
                "(median of %zu rounds of 200 ms, 10%%..90%% in brackets; unpinned)\n",
                m, Quantile(rates, 0.1), Quantile(rates, 0.9), m / 1000, rates.size());
    CloseDevice();
}
BENCHMARK(BM_ImcTimerServoRate)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
