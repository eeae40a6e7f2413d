// HAP_GetPos latency while the device on hapsim has a fault the servo must recover from (a lost
// reply waited out, a resynchronisation, a reconnection refused), beside the same calls with no
// fault in the same run: in-process, and through haphost over TCP.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench/pty_reference.h"
#include "client/zandrel.h"
#include "protocol/llc_socket.h"
#include "tests/support/hapsim_fixture.h"

namespace {

using hapsimfixture::NowSeconds;
using ptyreference::Quantile;

// The faults, each sent as hapsim control lines. "reconnect no" alone changes nothing until a reply
// is lost: with a silence after it the recovery fails and the servo stops with its error.
struct Fault {
    const char *name;
    std::vector<const char *> lines;
};
const Fault kFaults[] = {
    {"silent 300", {"silent 300"}},
    {"silent 1500", {"silent 1500"}},
    {"garbage 20", {"garbage 20"}},
    {"reconnect no", {"reconnect no", "silent 1500"}},
};
constexpr double kWindowSeconds = 3.0; // calls measured from the fault on; the longest recovery fits
constexpr int kRounds = 2;

// Latencies in milliseconds, collected per case over all rounds.
using Samples = std::map<std::string, std::vector<double>>;

void Measure(Haptic_ID *id, double seconds, std::vector<double> &out) {
    float pos[8] = {};
    const double end = NowSeconds() + seconds;
    while (NowSeconds() < end) {
        const double t0 = NowSeconds();
        HAP_GetPos(id, pos); // after a failed recovery the answer is the servo's error, as quickly
        out.push_back((NowSeconds() - t0) * 1000);
        usleep(1000); // an application's loop, not a flood
    }
}

// haphost in a process of its own, allowed the simulator's pseudo-terminal.
class Host {
  public:
    Host(int port, const std::string &pty) {
        pid_ = fork();
        if (pid_ == 0) {
            const std::string p = std::to_string(port);
            execl(ZANDREL_HAPHOST, "haphost", "--port", p.c_str(), "--allow-port", pty.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Host() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
};

// One round: a fresh simulator and connection, the no-fault window, then each fault with a no-fault
// window before it, so reference and fault calls alternate and meet the same machine state.
bool Round(bool tcp, Samples &samples, std::string &why) {
    hapsimfixture::Hapsim sim({"ZandrelJoystick3"});
    if (!sim.Started()) {
        why = "hapsim or a pseudo-terminal is not available";
        return false;
    }
    const std::string dir =
        std::filesystem::temp_directory_path() / ("zandrel-recovery-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string file = std::string(ZANDREL_SOURCE_DIR) + "/config/HAPTIC.DEV";
    const char *device = "ZandrelJoystick3";
    std::unique_ptr<Host> host;
    if (tcp) {
        const int port = LLC_SocketFreePort();
        file = dir + "/HAPTIC.DEV";
        std::ofstream(file) << "JoyTcp Socket " << ZANDREL_SOURCE_DIR
                            << "/config/zandrel_joystick3.cfg 127.0.0.1 " << port << "\n";
        host = std::make_unique<Host>(port, sim.PtyPath());
        device = "JoyTcp";
    }
    Haptic_ID *id = nullptr;
    for (int i = 0; i < 500 && !id; ++i) {
        std::string path = file; // HAP_Open edits the path in place
        HAP_Open(&id, device, path.data());
        if (!id) usleep(10000); // the host may not listen yet
    }
    bool ok = id && !HAP_StartServer(id)->iserror;
    if (ok) {
        usleep(300000);
        for (const Fault &f : kFaults) {
            Measure(id, 1.0, samples["no fault"]);
            for (const char *line : f.lines) ok = ok && sim.Send(line);
            Measure(id, kWindowSeconds, samples[f.name]);
        }
    } else {
        why = "the device did not open: " + sim.Log();
    }
    if (id) HAP_Close(&id);
    host.reset();
    std::filesystem::remove_all(dir);
    return ok;
}

void Report(benchmark::State &state, const char *transport, const Samples &samples,
            const ptyreference::Placement &placement) {
    const std::vector<double> &none = samples.at("no fault");
    const double noneWorst = *std::max_element(none.begin(), none.end());
    std::printf("HAP_GetPos %s, %s; %d rounds, fault and no-fault windows alternating\n", transport,
                placement.Describe().c_str(), kRounds);
    std::printf("  %-14s %8s %9s %9s %10s %10s\n", "case", "calls", "p50 ms", "p99 ms", "worst ms",
                "worst/ref");
    auto line = [&](const std::string &name, const std::vector<double> &v) {
        const double worst = *std::max_element(v.begin(), v.end());
        std::printf("  %-14s %8zu %9.4f %9.4f %10.4f %10.2f\n", name.c_str(), v.size(), Quantile(v, 0.5),
                    Quantile(v, 0.99), worst, worst / noneWorst);
        std::string key = name;
        std::replace(key.begin(), key.end(), ' ', '_');
        state.counters[key + "_worst_ms"] = worst;
        state.counters[key + "_p99_ms"] = Quantile(v, 0.99);
    };
    line("no fault", none);
    for (const Fault &f : kFaults) line(f.name, samples.at(f.name));
}

void BM_GetPosDuringRecovery(benchmark::State &state) {
    const bool tcp = state.range(0) == 1;
    ptyreference::Placement placement(1); // the simulator (and the host) on another CPU than the caller
    if (!placement.Ok()) {
        state.SkipWithError("no second CPU for the simulator");
        return;
    }
    Samples samples;
    std::string why;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            if (!Round(tcp, samples, why)) {
                state.SkipWithError(why.c_str());
                return;
            }
        }
    }
    Report(state, tcp ? "through haphost over TCP" : "in-process", samples, placement);
}
BENCHMARK(BM_GetPosDuringRecovery)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
