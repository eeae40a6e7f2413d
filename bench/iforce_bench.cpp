// The IForce driver's tick exchange against hapsim as the servo tick makes it: the reader takes the
// position reports (8 bytes) that have come back by then, with no wait (its read time-out is 0), and
// the writer sends the next forces frame (6 bytes); beside the same exchange of raw bytes on a
// second pseudo-terminal with a bare echo process, measured in the same run.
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

#include "bench/pty_reference.h"
#include "devices/device_channel.h"
#include "server/config_parse.h"
#include "servo/pf_server.h"
#include "tests/support/hapsim_fixture.h"
#include "tests/support/setup_line.h"

namespace {

using ptyreference::Quantile;

using Clock = std::chrono::steady_clock;

constexpr size_t kOut = 6; // a forces frame
constexpr size_t kIn = 8;  // a position report

int Line(const char *line) {
    return setupline::Run(line).ok;
}

// The driver against the raw reference, in alternating rounds (see CompareRounds).
void BM_IForceTickAgainstRawPty(benchmark::State &state) {
    ptyreference::Placement placement(state.range(0));
    if (!placement.Ok()) {
        state.SkipWithError("no CPU for this placement");
        return;
    }
    hapsimfixture::Hapsim sim({"CHForceFX"});
    ptyreference::RawEcho raw(kOut, kIn);
    placement.Client();
    if (!sim.Started() || !raw.Ok()) {
        state.SkipWithError("hapsim or a pseudo-terminal is not available");
        return;
    }
    // A period below 1 ms sends the reporting period 0: a report behind every forces frame, the
    // exchange one tick makes with a stick reporting once a period. The "Timer" key takes whole
    // milliseconds from 1, so the period is set in the record.
    for (const char *l : {"Version: 2.0", "NumPAxes: 2", "NumToggles: 16", "DeviceType: IForce",
                          "Servo: CLIENT", "IFORCE: COM1 38400"})
        if (!Line(l)) {
            state.SkipWithError(PF_ALL.errorText);
            return;
        }
    PF_ALL.timerPeriod = 0.5;
    if (!Line("DC_Initialize: 1")) {
        state.SkipWithError(PF_ALL.errorText);
        return;
    }
    auto tick = [&](int n) {
        for (int i = 0; i < n; ++i) {
            PF_ALL.axes[0].forceOut = i % 50;
            DCGetData();
            DCPutData();
        }
    };
    tick(200); // warm-up
    ptyreference::CompareRounds(
        state, placement, "iforce tick read+write", "raw pty exchange without waiting",
        [&](int n) { raw.ExchangesWithoutWaiting(n); }, tick);
    PF_ALL.channel.reset(); // the line closes with the process; no closing dialogue
    PF_ALL.deviceInitialized = 0;
    PF_ALL.deviceType[0] = '\0'; // the next placement installs its own channel
}
BENCHMARK(BM_IForceTickAgainstRawPty)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
