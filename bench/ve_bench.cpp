// The contact scene at scale. A point avatar on a three-axis device presses 2 mm into a 10 cm plate
// cut into squares, or into a 5 cm ball of triangles (1 000, 10 000 and 100 000 polygons, split
// into objects of at most 40 000), standing still (touching) or sliding round a circle at 0.1 m/s,
// in 1, 3 and 10 sub-steps per 1 ms tick. The reference is the same tick with every polygon scanned,
// in rounds that alternate with the tree's (A B B A) on the same CPU; both report the median tick
// and the 10 % .. 90 % range of the rounds. Then the TIMER servo itself with 10 000 polygons at
// rates 2500 and 9500: ticks per second, the longest gap between ticks and the gaps over 2 ms, for
// the tree, the scan and the bare servo (no contact work: what the machine does to the timer) in
// windows taken in turn. Last, the TIMER servo's longest gap while a 40 000-polygon object is grown
// to 65 535 polygons and back, beside the bare servo in windows taken in turn (the servo on a CPU of
// its own). ZANDREL_BENCH_SECONDS sets each side's servo time (default 4 s).
#include <benchmark/benchmark.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/framework/instance_removal.h"
#include "controls/framework/registry_setup.h"
#include "controls/library/ve_objects.h"
#include "servo/pf_time.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"
#include "servo/servo_timer.h"
#include "servo/staged_work.h"
#include "tests/support/server_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

void PutU16(std::vector<uint8_t> &out, uint16_t v) {
    uint8_t b[2];
    std::memcpy(b, &v, 2);
    out.insert(out.end(), b, b + 2);
}

// Pokes values of one kind from the named element on, through the packet server's poke.
template <class T> void PokeAs(uint16_t instance, const char *name, std::initializer_list<T> values) {
    std::vector<uint8_t> p{1};
    PutU16(p, instance);
    PutU16(p, static_cast<uint16_t>(FindElement(PF_ALL.instances[instance], name)));
    PutU16(p, static_cast<uint16_t>(values.size()));
    for (T v : values) {
        const uint8_t *b = reinterpret_cast<const uint8_t *>(&v);
        p.insert(p.end(), b, b + sizeof v);
    }
    Poke(p.data(), p.size(), 0);
    RunStagedWork(); // as the packet server does after every request
}

uint16_t New(const char *code) {
    InstantiateResult r{};
    Instantiate(code, std::strlen(code), &r);
    return r.instanceIndex;
}

uint16_t Joint(int parent, uint16_t dof, uint16_t axis) {
    const uint16_t t = New("wXFM");
    PokeAs<uint8_t>(t, "attached", {1});
    PokeAs<uint16_t>(t, "delta_cause", {1});
    PokeAs<uint16_t>(t, "dev_axis", {axis});
    PokeAs<uint16_t>(t, "dof", {dof});
    PokeAs<float>(t, "pos_scale", {1});
    PokeAs<float>(t, "force_scale", {1});
    if (parent >= 0) PokeAs<uint16_t>(t, "parent", {static_cast<uint16_t>(parent)});
    return t;
}

// One polyhedron object from vertices and polygons (corners counter-clockwise seen from outside).
void Polyhedron(const std::vector<float> &verts, const std::vector<std::vector<uint16_t>> &polys) {
    const uint16_t o = New("wOBJ");
    PokeAs<uint16_t>(o, "type", {1});
    PokeAs<uint16_t>(o, "num_verts",
                     {static_cast<uint16_t>(verts.size() / 3), static_cast<uint16_t>(polys.size())});
    for (size_t v = 0; v < verts.size() / 3; ++v) {
        PokeAs<uint16_t>(o, "vert_index", {static_cast<uint16_t>(v)});
        PokeAs<float>(o, "vert_coord1", {verts[3 * v], verts[3 * v + 1], verts[3 * v + 2]});
    }
    for (size_t p = 0; p < polys.size(); ++p) {
        PokeAs<uint16_t>(o, "poly_index", {static_cast<uint16_t>(p), static_cast<uint16_t>(polys[p].size())});
        for (size_t c = 0; c < polys[p].size(); ++c) {
            PokeAs<uint16_t>(o, "poly_index", {static_cast<uint16_t>(p)});
            PokeAs<uint16_t>(o, "vert_num", {static_cast<uint16_t>(c), polys[p][c]});
        }
    }
    PokeAs<uint16_t>(o, "active", {1});
}

enum Shape { kPlate = 0, kBall = 1 };
constexpr double kPlateSide = 0.1, kBallRadius = 0.05;
constexpr uint32_t kMostPerObject = 40000;

// A surface over a grid of cells (u, v), cut into bands of rows that become objects of their own.
// The plate's cells are squares; the ball's are two triangles each, the rows at the poles one.
int Surface(Shape shape, int polygons) {
    const int cells = shape == kPlate ? polygons : polygons / 2;
    const int n = std::max(2, static_cast<int>(std::lround(std::sqrt(double(cells)))));
    const int bandRows = std::max(1, static_cast<int>(kMostPerObject / (shape == kPlate ? n : 2 * n)));
    auto point = [&](int i, int j, float out[3]) {
        if (shape == kPlate) {
            out[0] = static_cast<float>(kPlateSide * (double(i) / n - 0.5));
            out[1] = 0;
            out[2] = static_cast<float>(kPlateSide * (double(j) / n - 0.5));
            return;
        }
        const double theta = std::numbers::pi * i / n, phi = 2 * std::numbers::pi * j / n;
        out[0] = static_cast<float>(kBallRadius * std::sin(theta) * std::cos(phi));
        out[1] = static_cast<float>(kBallRadius * std::cos(theta));
        out[2] = static_cast<float>(-kBallRadius * std::sin(theta) * std::sin(phi));
    };
    int made = 0;
    for (int first = 0; first < n; first += bandRows) {
        const int last = std::min(n, first + bandRows);
        std::vector<float> verts;
        for (int i = first; i <= last; ++i)
            for (int j = 0; j <= n; ++j) {
                float p[3];
                point(i, j, p);
                verts.insert(verts.end(), p, p + 3);
            }
        auto at = [&](int i, int j) { return static_cast<uint16_t>((i - first) * (n + 1) + j); };
        std::vector<std::vector<uint16_t>> polys;
        for (int i = first; i < last; ++i)
            for (int j = 0; j < n; ++j) {
                const uint16_t a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
                if (shape == kPlate) {
                    polys.push_back({a, d, c, b}); // facing +y
                } else {
                    if (i > 0) polys.push_back({a, b, d});
                    if (i + 1 < n) polys.push_back({b, c, d});
                }
            }
        made += static_cast<int>(polys.size());
        Polyhedron(verts, polys);
    }
    return made;
}

// rate for n sub-steps of a 1 ms tick: trunc(rate x 0.001) + 1 = n.
int16_t RateFor(int n) {
    return n > 1 ? static_cast<int16_t>(1000 * (n - 1) + 500) : int16_t{0};
}

int PinnedCpu();

struct Scene {
    Shape shape = kPlate;
    int asked = 0, polygons = 0;
    uint16_t sim = 0, tip = 0, avatar = kNoInstance;
};
Scene scene;

void SetRaw(double x, double y, double z) {
    PF_ALL.axes[0].rawPos = x, PF_ALL.axes[1].rawPos = y, PF_ALL.axes[2].rawPos = z;
}

// The surface point the avatar presses at, and the surface's outward normal there (the top of the
// plate, or a point of the ball's northern half).
void Touch(double along, double depth, double out[3]) {
    if (scene.shape == kPlate) {
        out[0] = 0.02 * std::cos(along), out[1] = -depth, out[2] = 0.02 * std::sin(along);
        return;
    }
    // Off the meridians and rings the triangles' edges run along.
    double n[3] = {std::cos(along + 0.3) * 0.6, 0.8, std::sin(along + 0.3) * 0.6};
    for (int i = 0; i < 3; ++i) out[i] = n[i] * (kBallRadius - depth);
}

// Builds the scene once per shape and size; a fresh avatar each time, parked above the surface,
// then brought down at 0.1 m/s (its step estimate) and pressed 2 mm in.
void Prepare(Shape shape, int polygons, int substeps) {
    PinnedCpu();
    if (scene.shape != shape || scene.asked != polygons || scene.sim == 0) {
        UseTestClock();
        PF_ALL.axes.clear();
        OpenDummy(3);
        AddCntls();
        scene = {};
        scene.shape = shape;
        scene.asked = polygons;
        scene.sim = New("wSIM");
        scene.tip = Joint(Joint(Joint(-1, 0, 0), 2, 1), 1, 2);
        scene.polygons = Surface(shape, polygons);
    }
    ve::scene.scanPolygons = false;
    PokeAs<int16_t>(scene.sim, "rate", {RateFor(substeps)});
    if (scene.avatar != kNoInstance) DeInstantiate(scene.avatar);
    double p[3];
    Touch(0, -0.01, p); // 1 cm above the surface
    SetRaw(p[0], p[1], p[2]);
    TickAfter(0.001);
    TickAfter(0.001);
    scene.avatar = New("wOBJ");
    PokeAs<uint16_t>(scene.avatar, "type", {2});
    PokeAs<float>(scene.avatar, "center1", {0, 0, 0});
    PokeAs<uint16_t>(scene.avatar, "transform", {scene.tip});
    PokeAs<float>(scene.avatar, "gp_Kp", {500});
    PokeAs<float>(scene.avatar, "Kmax", {1});
    PokeAs<float>(scene.avatar, "min_vel", {0.01f});
    PokeAs<uint16_t>(scene.avatar, "active", {1});
    PokeAs<uint8_t>(scene.avatar, "avatar", {1});
    for (double d = -0.01; d < 0.002; d += 0.0001) {
        Touch(0, d, p);
        SetRaw(p[0], p[1], p[2]);
        TickAfter(0.001);
    }
}

uint16_t Contacts() {
    CntlInstance &a = PF_ALL.instances[scene.avatar];
    return a.Get<uint16_t>(FindElement(a, "num_contacts"));
}

double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Every figure of the run, tree and scan alike, on one CPU (the first this process may use); the
// servo timer thread, started later, inherits it.
int PinnedCpu() {
    static const int cpu = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(c, &one);
                return sched_setaffinity(0, sizeof one, &one) == 0 ? c : -1;
            }
        return -1;
    }();
    return cpu;
}

// One tick of the avatar's motion: sliding advances 0.1 mm round a 2 cm circle (0.1 m/s).
struct Motion {
    bool sliding = false;
    double along = 0;
    void Tick() {
        if (sliding) along += 0.0001 / 0.02;
        double p[3];
        Touch(along, 0.002, p);
        SetRaw(p[0], p[1], p[2]);
        TickAfter(0.001);
    }
};

void BM_ContactScene(benchmark::State &state) {
    const Shape shape = static_cast<Shape>(state.range(0));
    const int polygons = static_cast<int>(state.range(1)), substeps = static_cast<int>(state.range(2));
    Motion motion;
    motion.sliding = state.range(3) != 0;
    Prepare(shape, polygons, substeps);
    // Rounds of about 20 ms each: the scan needs far fewer ticks for that than the tree.
    const int treeTicks = 40, scanTicks = std::max(3, static_cast<int>(2000000 / (polygons * substeps)));
    constexpr int kRounds = 12;
    std::vector<double> tree, scan;
    double contacts = 0;
    int counted = 0;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            const bool scanFirst = r % 4 == 1 || r % 4 == 2;
            for (int side = 0; side < 2; ++side) {
                const bool scanning = (side == 0) == scanFirst;
                ve::scene.scanPolygons = scanning;
                const int ticks = scanning ? scanTicks : treeTicks;
                const auto t0 = Clock::now();
                for (int k = 0; k < ticks; ++k) motion.Tick();
                const double us = std::chrono::duration<double>(Clock::now() - t0).count() / ticks * 1e6;
                (scanning ? scan : tree).push_back(us);
                contacts += Contacts();
                ++counted;
            }
        }
    }
    ve::scene.scanPolygons = false;
    const double t = Quantile(tree, 0.5), s = Quantile(scan, 0.5);
    state.counters["polygons"] = scene.polygons;
    state.counters["tree_us"] = t;
    state.counters["scan_us"] = s;
    state.counters["speedup"] = s / t;
    state.counters["contacts"] = contacts / counted;
    std::printf("%s %d polygons, %d sub-steps, %s: tree %.2f us [%.2f .. %.2f], scan %.1f us [%.1f .. %.1f], "
                "scan/tree %.1f (CPU %d, %d alternating rounds each)\n",
                shape == kPlate ? "plate" : "ball", scene.polygons, substeps,
                motion.sliding ? "sliding" : "touching", t, Quantile(tree, 0.1), Quantile(tree, 0.9), s,
                Quantile(scan, 0.1), Quantile(scan, 0.9), s / t, PinnedCpu(), kRounds);
}
BENCHMARK(BM_ContactScene)
    ->ArgsProduct({{kPlate, kBall}, {1000, 10000, 100000}, {1, 3, 10}, {0, 1}})
    ->ArgNames({"ball", "polygons", "substeps", "sliding"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// ---- The TIMER servo ----

double SideSeconds() {
    const char *s = std::getenv("ZANDREL_BENCH_SECONDS");
    const double v = s ? std::atof(s) : 4.0;
    return v > 0 ? v : 4.0;
}

std::vector<double> *stamps;
void StampedTick() {
    if (stamps->size() < stamps->capacity()) stamps->push_back(PF_GetTime());
    ServoTimerProc();
}

struct Window {
    double ticksPerSecond, longestGapMs, touching; // touching: share of the mover's looks in contact
    int gapsOver2ms;
};

// The sides of the comparison: the tree, the scan of every polygon, and the bare servo (the avatar
// off the scene, so the tick does no contact work) for what the machine itself does to the timer.
enum Side { kTree = 0, kScan, kBare, kSides };

// One window of the real timer servo; this thread slides the avatar once a millisecond meanwhile,
// under the server lock as any request would.
Window TimerWindow(double seconds, Side side) {
    std::vector<double> w;
    w.reserve(static_cast<size_t>(seconds * 2000) + 16);
    stamps = &w;
    {
        ServerLock lock;
        ve::scene.scanPolygons = side == kScan;
        PokeAs<uint8_t>(scene.avatar, "avatar", {side == kBare ? uint8_t{0} : uint8_t{1}});
    }
    Motion motion;
    motion.sliding = true;
    ServoTimerStart(0.001, PF_ALL.timerSpin, StampedTick);
    const double end = PF_GetTime() + seconds;
    double looks = 0, touching = 0;
    while (PF_GetTime() < end) {
        PF_Sleep(0.001);
        ServerLock lock;
        looks += 1;
        touching += Contacts() > 0;
        motion.along += 0.0001 / 0.02;
        double p[3];
        Touch(motion.along, 0.002, p);
        SetRaw(p[0], p[1], p[2]);
    }
    ServoTimerStop();
    Window out{w.size() / seconds, 0, looks > 0 ? touching / looks : 0, 0};
    for (size_t i = 1; i < w.size(); ++i) {
        const double gap = (w[i] - w[i - 1]) * 1e3;
        out.longestGapMs = std::max(out.longestGapMs, gap);
        out.gapsOver2ms += gap > 2;
    }
    return out;
}

void BM_TimerServo(benchmark::State &state) {
    const int16_t rate = static_cast<int16_t>(state.range(0));
    Prepare(kPlate, 10000, 1);
    PokeAs<int16_t>(scene.sim, "rate", {rate});
    PF_SetTimeCallback(nullptr); // the real clock from here on
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "TIMER");
    PF_ALL.timerPeriod = 1.0;
    constexpr int kRounds = 6; // every order of the three sides once
    const double window = SideSeconds() / kRounds;
    std::vector<Window> windows[kSides];
    static constexpr Side kOrders[kRounds][kSides] = {{kTree, kScan, kBare}, {kScan, kBare, kTree},
                                                      {kBare, kTree, kScan}, {kTree, kBare, kScan},
                                                      {kBare, kScan, kTree}, {kScan, kTree, kBare}};
    for (auto _ : state)
        for (const auto &order : kOrders)
            for (Side side : order) windows[side].push_back(TimerWindow(window, side));
    {
        ServerLock lock;
        PokeAs<uint8_t>(scene.avatar, "avatar", {1});
    }
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "CLIENT");
    ve::scene.scanPolygons = false;
    scene = {}; // the clock changed: the next scene starts afresh
    const char *names[kSides] = {"tree", "scan", "bare servo"};
    std::printf(
        "TIMER servo, 10 000 polygons, rate %d, sliding (%d windows of %.1f s each side, in turn; CPU %d):",
        rate, kRounds, window, PinnedCpu());
    for (int side = 0; side < kSides; ++side) {
        double low = 1e18, high = 0, gap = 0, touching = 1;
        int over = 0;
        for (const Window &x : windows[side]) {
            low = std::min(low, x.ticksPerSecond), high = std::max(high, x.ticksPerSecond);
            gap = std::max(gap, x.longestGapMs);
            over += x.gapsOver2ms;
            touching = std::min(touching, x.touching);
        }
        const std::string key = side == kTree ? "tree" : side == kScan ? "scan" : "bare";
        state.counters[key + "_ticks_per_s"] = low;
        state.counters[key + "_gap_ms"] = gap;
        state.counters[key + "_gaps_over_2ms"] = over;
        std::printf("%s %s %.0f .. %.0f ticks/s, longest gap %.2f ms, %d gaps over 2 ms", side ? ";" : "",
                    names[side], low, high, gap, over);
        if (side != kBare) std::printf(", in contact %.0f %% of the time at least", touching * 100);
    }
    std::printf("\n");
}
BENCHMARK(BM_TimerServo)->ArgName("rate")->Arg(2500)->Arg(9500)->Iterations(1)->Unit(benchmark::kSecond);

// ---- The TIMER servo during big requests ----

// Pins the calling thread to cpu; false where that is not allowed.
bool PinThread(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return cpu >= 0 && sched_setaffinity(0, sizeof one, &one) == 0;
}

// A CPU for the servo beside the requests' one, so that what the ticks wait for is the lock and not
// the CPU; the requests' own where the process may use no other.
int ServoCpu() {
    static const int cpu = [] {
        // PinnedCpu narrowed the process's set to one CPU: the next ones are tried.
        for (int c = PinnedCpu() + 1; c < PinnedCpu() + 64; ++c)
            if (PinThread(c)) {
                PinThread(PinnedCpu());
                return c;
            }
        PinThread(PinnedCpu());
        return PinnedCpu();
    }();
    return cpu;
}

// One window of the real timer servo while this thread grows the scene's first object to 65 535
// polygons and back every 20 ms (new stores, then a tree over its described polygons), each poke
// served as the packet server serves it; or, for the bare side, only sleeps the same way.
Window RequestWindow(double seconds, bool requests, uint16_t object, std::vector<double> &durations) {
    std::vector<double> w;
    w.reserve(static_cast<size_t>(seconds * 2000) + 16);
    stamps = &w;
    const uint16_t described = static_cast<uint16_t>(ve::ObjectOf(&PF_ALL.instances[object])->polys.size());
    PinThread(ServoCpu()); // the timer thread inherits its creator's placement
    ServoTimerStart(0.001, PF_ALL.timerSpin, StampedTick);
    PinThread(PinnedCpu());
    const double end = PF_GetTime() + seconds;
    bool grown = false;
    while (PF_GetTime() < end) {
        PF_Sleep(0.02);
        if (!requests) continue;
        const double from = PF_GetTime();
        {
            ServerLock lock;
            PokeAs<uint16_t>(object, "num_polys", {grown ? described : uint16_t{65535}});
        }
        RunStagedWork();
        durations.push_back(PF_GetTime() - from);
        grown = !grown;
    }
    ServoTimerStop();
    if (grown) PokeAs<uint16_t>(object, "num_polys", {described});
    Window out{w.size() / seconds, 0, 0, 0};
    for (size_t i = 1; i < w.size(); ++i) {
        const double gap = (w[i] - w[i - 1]) * 1e3;
        out.longestGapMs = std::max(out.longestGapMs, gap);
        out.gapsOver2ms += gap > 2;
    }
    return out;
}

void BM_TimerServoDuringBigRequests(benchmark::State &state) {
    Prepare(kPlate, static_cast<int>(kMostPerObject), 1); // one object of 40 000 squares
    {
        // The avatar off the scene: what the ticks wait for is the lock, not contact work.
        PokeAs<uint8_t>(scene.avatar, "avatar", {0});
    }
    uint16_t object = kNoInstance;
    for (uint16_t k = 0; k < PF_ALL.instances.size() && object == kNoInstance; ++k)
        if (CntlInstance *c = ve::LiveObject(k); c && ve::ObjectOf(c)->polys.size() > 1000) object = k;
    PF_SetTimeCallback(nullptr); // the real clock from here on
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "TIMER");
    constexpr int kRounds = 6; // requests and bare in turn, each first half the time
    const double window = SideSeconds() / kRounds;
    std::vector<Window> windows[2];
    std::vector<double> durations;
    for (auto _ : state)
        for (int round = 0; round < kRounds; ++round)
            for (int k = 0; k < 2; ++k) {
                const bool requests = (round + k) % 2 == 0;
                windows[requests ? 0 : 1].push_back(RequestWindow(window, requests, object, durations));
            }
    PokeAs<uint8_t>(scene.avatar, "avatar", {1});
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "CLIENT");
    scene = {}; // the clock changed: the next scene starts afresh
    const char *names[2] = {"during requests", "bare servo"};
    std::printf(
        "TIMER servo, an object of 40 000 polygons grown to 65 535 and back every 20 ms "
        "(request median %.2f ms, %.2f .. %.2f; %d windows of %.1f s each side, in turn; requests on CPU "
        "%d, servo on CPU %d):",
        Quantile(durations, 0.5) * 1e3, Quantile(durations, 0.1) * 1e3, Quantile(durations, 0.9) * 1e3,
        kRounds, window, PinnedCpu(), ServoCpu());
    double longest[2] = {0, 0};
    for (int side = 0; side < 2; ++side) {
        std::vector<double> gaps;
        int over = 0;
        for (const Window &x : windows[side]) gaps.push_back(x.longestGapMs), over += x.gapsOver2ms;
        longest[side] = Quantile(gaps, 0.5);
        const std::string key = side == 0 ? "requests" : "bare";
        state.counters[key + "_gap_ms"] = longest[side];
        state.counters[key + "_gaps_over_2ms"] = over;
        std::printf("%s %s: longest gap per window median %.2f ms (%.2f .. %.2f), %d gaps over 2 ms",
                    side ? ";" : "", names[side], longest[side], Quantile(gaps, 0), Quantile(gaps, 1), over);
    }
    if (longest[1] > 0) state.counters["gap_ratio_to_bare"] = longest[0] / longest[1];
    std::printf("; ratio %.2f\n", longest[1] > 0 ? longest[0] / longest[1] : 0);
}
BENCHMARK(BM_TimerServoDuringBigRequests)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
