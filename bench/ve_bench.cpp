// The cost of one servo tick that runs the contact scene: a point avatar on a three-axis device
// slides round a circle pressed into the top of a box whose faces are cut into k x k squares (6,
// 96 and 1014 polygons), in 1, 3 and 10 sub-steps. The reference is the same tick with the
// simulation running on an empty scene.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <utility>
#include <vector>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "tests/support/server_fixture.h"

namespace {

void PutU16(std::vector<uint8_t> &out, uint16_t v) {
    uint8_t b[2];
    std::memcpy(b, &v, 2);
    out.insert(out.end(), b, b + 2);
}

// Pokes n values of one kind from the named element on, through the packet server's poke.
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

// The box [-1, 1]^3 with each face cut into k x k squares, corners listed counter-clockwise from outside.
int Box(int k) {
    const uint16_t o = New("wOBJ");
    PokeAs<uint16_t>(o, "type", {1});
    const int perFace = (k + 1) * (k + 1);
    PokeAs<uint16_t>(o, "num_verts", {static_cast<uint16_t>(6 * perFace), static_cast<uint16_t>(6 * k * k)});
    int v = 0, poly = 0;
    for (int axis = 0; axis < 3; ++axis)
        for (int side = -1; side <= 1; side += 2) {
            const int u = (axis + 1) % 3, w = (axis + 2) % 3;
            for (int i = 0; i <= k; ++i)
                for (int j = 0; j <= k; ++j) {
                    float p[3];
                    p[axis] = static_cast<float>(side);
                    p[u] = -1 + 2.0f * i / k;
                    p[w] = -1 + 2.0f * j / k;
                    PokeAs<uint16_t>(o, "vert_index", {static_cast<uint16_t>(v + i * (k + 1) + j)});
                    PokeAs<float>(o, "vert_coord1", {p[0], p[1], p[2]});
                }
            for (int i = 0; i < k; ++i)
                for (int j = 0; j < k; ++j, ++poly) {
                    const int a = v + i * (k + 1) + j;
                    // (u, w, axis) is right-handed: u then w turns about +axis.
                    int corners[4] = {a, a + k + 1, a + k + 2, a + 1};
                    if (side < 0) std::swap(corners[1], corners[3]);
                    PokeAs<uint16_t>(o, "poly_index", {static_cast<uint16_t>(poly), 4});
                    for (uint16_t c = 0; c < 4; ++c) {
                        PokeAs<uint16_t>(o, "poly_index", {static_cast<uint16_t>(poly)});
                        PokeAs<uint16_t>(o, "vert_num", {c, static_cast<uint16_t>(corners[c])});
                    }
                }
            v += perFace;
        }
    PokeAs<uint16_t>(o, "active", {1});
    return poly;
}

void MoveAndTick(double x, double y, double z) {
    PF_ALL.axes[0].rawPos = x, PF_ALL.axes[1].rawPos = y, PF_ALL.axes[2].rawPos = z;
    TickAfter(0.001);
}

// Runs the avatar round its circle, one tick per iteration.
void Slide(benchmark::State &state, uint16_t avatar) {
    double angle = 0, contacts = 0;
    for (auto _ : state) {
        angle += 2 * std::numbers::pi / 1000; // one turn per second
        MoveAndTick(0.3 * std::cos(angle), 0.97, 0.3 * std::sin(angle));
        if (avatar != kNoInstance)
            contacts +=
                PF_ALL.instances[avatar].Get<uint16_t>(FindElement(PF_ALL.instances[avatar], "num_contacts"));
    }
    state.counters["contacts"] = benchmark::Counter(contacts, benchmark::Counter::kAvgIterations);
}

// rate for n sub-steps of a 1 ms tick: trunc(rate x 0.001) + 1 = n.
int16_t RateFor(int n) {
    return static_cast<int16_t>(1000 * (n - 1) + 500);
}

void Open(int substeps) {
    UseTestClock();
    PF_ALL.axes.clear();
    OpenDummy(3);
    AddCntls();
    const uint16_t sim = New("wSIM");
    PokeAs<int16_t>(sim, "rate", {substeps > 1 ? RateFor(substeps) : int16_t{0}});
}

void BM_SimulationTick(benchmark::State &state) {
    const int k = static_cast<int>(state.range(0)), substeps = static_cast<int>(state.range(1));
    Open(substeps);
    const uint16_t tip = Joint(Joint(Joint(-1, 0, 0), 2, 1), 1, 2);
    MoveAndTick(0.3, 1.2, 0); // parked above the box before the avatar exists
    MoveAndTick(0.3, 1.2, 0);
    const uint16_t avatar = New("wOBJ");
    PokeAs<uint16_t>(avatar, "type", {2});
    PokeAs<float>(avatar, "center1", {0, 0, 0});
    PokeAs<uint16_t>(avatar, "transform", {tip});
    PokeAs<float>(avatar, "gp_Kp", {500});
    PokeAs<float>(avatar, "Kmax", {1});
    PokeAs<uint16_t>(avatar, "active", {1});
    PokeAs<uint8_t>(avatar, "avatar", {1});
    const int polygons = Box(k);
    for (double y = 1.2; y > 1.0; y -= 0.002) MoveAndTick(0.3, y, 0); // free approach: the step estimate
    MoveAndTick(0.3, 0.97, 0);
    Slide(state, avatar);
    state.counters["polygons"] = polygons;
    state.counters["substeps"] = substeps;
}
BENCHMARK(BM_SimulationTick)
    ->ArgsProduct({{1, 4, 13}, {1, 3, 10}})
    ->ArgNames({"k", "substeps"})
    ->Unit(benchmark::kMicrosecond);

// The reference: the same tick with the simulation stepping an empty scene.
void BM_TickEmptyScene(benchmark::State &state) {
    Open(1);
    Slide(state, kNoInstance);
}
BENCHMARK(BM_TickEmptyScene)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
