// Servo tick cost with the ready-made effects running on 3 axes, one at a time and all seven
// together; the reference is the same tick with no effect (the connection's own controls only), run
// first; every later case reports its ratio to it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "client/zandrel.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "servo/servo_iterate.h"
#include "bench/tick_baseline.h"
#include "tests/support/client_fixture.h"

namespace {

enum Effect { kNone, kVibration, kImpulse, kForce, kSpring, kDamping, kMass, kBuffet, kAllSeven };

void BM_TickWithEffects(benchmark::State &state) {
    Haptic_ID *id = clientfixture::OpenStartedDummy("CLIENT");
    const float v[3] = {0.1f, 0.1f, 0.1f};
    HAP_Handle handles[7] = {};
    HAP_Handle *samples = nullptr;
    const int which = static_cast<int>(state.range(0));
    auto on = [&](int e) { return which == e || which == kAllSeven; };
    if (on(kVibration)) FFE_Vibration(id, &handles[0], v, 20);
    if (on(kImpulse)) FFE_Impulse(id, &handles[1], v, 1e6f);
    if (on(kForce)) FFE_Force(id, &handles[2], v);
    if (on(kSpring)) FFE_Spring(id, &handles[3], v, v);
    if (on(kDamping)) FFE_Damping(id, &handles[4], v);
    if (on(kMass)) FFE_Mass(id, &handles[5], v);
    if (on(kBuffet)) FFE_Buffet(id, &handles[6], &samples, v, 20);
    tickbaseline::Run(state, which == kNone, [] {
        ServerLock lock;
        benchmark::DoNotOptimize(ServoIterateOnce());
    });
    HAP_Close(&id);
}
BENCHMARK(BM_TickWithEffects)
    ->ArgName("effect")
    ->Arg(kNone)
    ->Arg(kVibration)
    ->Arg(kImpulse)
    ->Arg(kForce)
    ->Arg(kSpring)
    ->Arg(kDamping)
    ->Arg(kMass)
    ->Arg(kBuffet)
    ->Arg(kAllSeven);

} // namespace

BENCHMARK_MAIN();
