// The cost of evaluating running controls in one servo tick on 3 axes: 0, 10 and 100 "wFOR"
// instances, and 10 instances joined by 20 DSV links. The reference is the tick with no instances.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/framework/do_controls.h"
#include "devices/device_types.h"
#include "servo/pf_server.h"
#include "servo/servo_iterate.h"

namespace {

void Open() {
    PF_ALL.numAxes = 3;
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "CLIENT");
    DCSelectDeviceType("Dummy");
    Alloc_TandA();
    for (PF_Axis &a : AxisRecords()) a.scale = 1, a.maxExtent = 1, a.minExtent = -1, a.maxForce = 10;
    InitServo();
    AddCntls();
}

// A wFOR applying a force on every axis without a time limit.
uint16_t NewForce() {
    InstantiateResult r;
    Instantiate("wFOR", 4, &r);
    CntlInstance &c = PF_ALL.instances[r.instanceIndex];
    int16_t on = 1;
    std::memcpy(c.Field(0), &on, 2);
    for (uint16_t k = 1; k <= 3; ++k) {
        float f = 0.1f, t = -1;
        std::memcpy(c.Field(k), &f, 4);
        std::memcpy(c.Field(static_cast<uint16_t>(k + 3)), &t, 4);
    }
    return r.instanceIndex;
}

void BM_DoControlsForces(benchmark::State &state) {
    Open();
    for (int i = 0; i < state.range(0); ++i) NewForce();
    for (auto _ : state) benchmark::DoNotOptimize(DoControls());
}
BENCHMARK(BM_DoControlsForces)->Arg(0)->Arg(10)->Arg(100);

void BM_DoControlsLinked(benchmark::State &state) {
    Open();
    uint16_t ids[10];
    for (uint16_t &i : ids) i = NewForce();
    for (int k = 0; k < 20; ++k) // each instance's desForce fed from another's and from the axis position
        AddDSV(ids[k % 10], static_cast<uint16_t>(1 + k % 3),
               k % 2 ? ids[(k + 1) % 10] : static_cast<uint16_t>(kSourcePosition),
               static_cast<uint16_t>(k % 2 ? 1 + (k % 3) : k % 3));
    for (auto _ : state) benchmark::DoNotOptimize(DoControls());
}
BENCHMARK(BM_DoControlsLinked);

} // namespace

BENCHMARK_MAIN();
