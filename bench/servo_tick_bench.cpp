// The cost of one servo tick on the dummy device, with 3 and with 12 axis records.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "servo/pf_server.h"
#include "servo/servo_iterate.h"

static void BM_ServoIterateOnce(benchmark::State &state) {
    PF_ALL.numAxes = static_cast<uint16_t>(state.range(0));
    PF_ALL.numToggles = 8;
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "CLIENT");
    DCSelectDeviceType("Dummy");
    Alloc_TandA();
    for (PF_Axis &a : AxisRecords()) a.scale = 1, a.maxExtent = 1, a.minExtent = -1, a.maxForce = 10;
    PF_ALL.limitEnable = kLimitThermal | kLimitVelocity | kLimitPosition | kLimitAcceleration;
    InitServo();
    for (auto _ : state) benchmark::DoNotOptimize(ServoIterateOnce());
    DCClose();
}
BENCHMARK(BM_ServoIterateOnce)->Arg(3)->Arg(12);

BENCHMARK_MAIN();
