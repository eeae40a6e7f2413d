// The event-interface driver against hapsim's emulated wheel (a FUSE file): one servo tick's
// device read and write (drain the events, update the force effect in place) beside the same
// read and EVIOCSFF update made raw on a second descriptor of the same file, in the same run and
// placement; and what one EVIOCSFF update of a constant-force effect costs there.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/pty_reference.h"
#include "devices/device_channel.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"
#include "tests/support/hapsim_fixture.h"
#include "tests/support/setup_line.h"

namespace {

using Clock = std::chrono::steady_clock;

int Line(const std::string &line) {
    return setupline::Run(line).ok;
}

bool OpenWheel() {
    std::ifstream in(std::string(ZANDREL_SOURCE_DIR) + "/config/evdev.cfg");
    if (!in) return false;
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l[0] == '!') continue;
        if (!Line(l)) return false;
    }
    return Line("Servo: CLIENT") && Line("DC_Initialize: 1");
}

void CloseDevice() {
    EndSI();
    ServerLock lock;
    DCClose();
}

// A second client of the file with an effect of its own: the raw reference.
class RawClient {
  public:
    explicit RawClient(const std::string &path) {
        fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        fx_.type = FF_CONSTANT;
        fx_.id = -1;
        fx_.direction = 0x4000;
        ok_ = ::ioctl(fd_, EVIOCSFF, &fx_) == 0 && fx_.id >= 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_); // the file's close removes its effect
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    bool Ok() const { return ok_; }

    void Update(int level) {
        fx_.u.constant.level = static_cast<int16_t>(level);
        ::ioctl(fd_, EVIOCSFF, &fx_);
    }
    // The tick's traffic: one read that finds the queue (almost always) empty, one update.
    void Exchanges(int n) {
        input_event ev[16];
        for (int i = 0; i < n; ++i) {
            while (::read(fd_, ev, sizeof ev) > 0) {
            }
            Update(i % 50);
        }
    }

  private:
    int fd_ = -1;
    ff_effect fx_{};
    bool ok_ = false;
};

struct Wheel {
    hapsimfixture::Hapsim sim{std::vector<std::string>{"EvdevWheel"},
                              hapsimfixture::Options{.port = "EVDEV"}};
};

// The emulated wheel with the client pinned to its placement's CPU after hapsim started; null,
// the benchmark skipped, where the placement or the emulation is missing here.
std::unique_ptr<Wheel> StartWheel(benchmark::State &state, ptyreference::Placement &placement) {
    if (!placement.Ok()) {
        state.SkipWithError("no CPU for this placement");
        return nullptr;
    }
    auto wheel = std::make_unique<Wheel>();
    placement.Client();
    if (!wheel->sim.Started()) {
        state.SkipWithError("hapsim cannot emulate the event device here (FUSE)");
        return nullptr;
    }
    return wheel;
}

void BM_EvdevTickAgainstRawExchange(benchmark::State &state) {
    ptyreference::Placement placement(state.range(0));
    const std::unique_ptr<Wheel> wheel = StartWheel(state, placement);
    if (!wheel) return;
    if (!OpenWheel()) {
        state.SkipWithError("hapsim cannot emulate the event device here (FUSE)");
        return;
    }
    RawClient raw(wheel->sim.PtyPath());
    if (!raw.Ok()) {
        state.SkipWithError("the raw client cannot upload an effect");
        CloseDevice();
        return;
    }
    // A level that changes every tick: one EVIOCSFF per tick, as a spring in motion makes.
    auto tick = [&](int n) {
        ServerLock lock;
        for (int i = 0; i < n; ++i) {
            PF_ALL.axes[0].forceOut = i % 50 + 1;
            DCGetData();
            DCPutData();
        }
    };
    tick(200);
    ptyreference::CompareRounds(
        state, placement, "evdev tick read+update", "raw read+EVIOCSFF", [&](int n) { raw.Exchanges(n); },
        tick);
    CloseDevice();
}
BENCHMARK(BM_EvdevTickAgainstRawExchange)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// One EVIOCSFF update in place: median and 10 % .. 90 % of rounds of 200 updates.
void BM_EvdevEffectUpdate(benchmark::State &state) {
    ptyreference::Placement placement(state.range(0));
    const std::unique_ptr<Wheel> wheel = StartWheel(state, placement);
    if (!wheel) return;
    RawClient raw(wheel->sim.PtyPath());
    if (!raw.Ok()) {
        state.SkipWithError("the raw client cannot upload an effect");
        return;
    }
    constexpr int kPerRound = 200, kRounds = 31;
    std::vector<double> us;
    for (auto _ : state) {
        for (int k = 0; k < kRounds; ++k) {
            const auto t0 = Clock::now();
            for (int i = 0; i < kPerRound; ++i) raw.Update(i % 50);
            us.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / kPerRound * 1e6);
        }
    }
    const double median = ptyreference::Quantile(us, 0.5);
    state.counters["update_us"] = median;
    std::printf("EVIOCSFF update %.2f us [%.2f .. %.2f] (%s; median of %d rounds of %d updates)\n", median,
                ptyreference::Quantile(us, 0.1), ptyreference::Quantile(us, 0.9),
                placement.Describe().c_str(), kRounds, kPerRound);
}
BENCHMARK(BM_EvdevEffectUpdate)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
