// Servo tick cost on the 3-axis dummy with one composite network running, and with a hand-built
// network of a dozen 97 blocks; the reference is the same tick with no effect, run first; every
// later case reports its ratio to it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "client/zandrel.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "servo/servo_iterate.h"
#include "bench/tick_baseline.h"
#include "tests/support/client_fixture.h"

namespace {

enum Network {
    kNone,
    kVibroKick,
    kRecoil,
    kMachineGun,
    kWall,
    kWaveAxis,
    kVibrateAxes,
    kTimedBuffet,
    kDirectionForce,
    kCollide,
    kPlaySample,
    kPlaySamButton,
    kDozenBlocks,
};

// TIME97 gated by COND97 on toggle 0, then per axis WAVE97 × ENV97 in a SUM97, all into one FORA97.
void DozenBlocks(Haptic_ID *id) {
    std::vector<HAP_Handle> h(12, nullptr);
    const char *types[12] = {"COND97", "TIME97", "WAVE97", "WAVE97", "WAVE97", "ENV97",
                             "ENV97",  "ENV97",  "SUM97",  "SUM97",  "SUM97",  "FORA97"};
    for (int k = 0; k < 12; ++k) CNTR_InstControl(id, &h[k], types[k]);
    HAP_Handle cond = h[0], clock = h[1], fora = h[11];
    const float one = 1, reset = -1, attack = 0.01f, hold = 0.2f, decay = 0.1f;
    const unsigned char on = 1;
    CNTR_PokeAddDSV(id, cond, "left", nullptr, "TOGGLE_STATE0");
    // The clock runs whether the toggle is held or not: the comparison is what is measured.
    for (const char *out : {"lgtr", "rgtl", "letr"}) CNTR_Poke(id, cond, out, &one);
    CNTR_PokeAddDSV(id, clock, "state", cond, "result");
    CNTR_Poke(id, clock, "state", &reset);
    for (int a = 0; a < 3; ++a) {
        HAP_Handle wave = h[2 + a], env = h[5 + a], sum = h[8 + a];
        const float freq = 10.0f * (a + 1), scale = 0.1f;
        CNTR_PokeAddDSV(id, wave, "index", clock, "control_time");
        CNTR_Poke(id, wave, "freq", &freq);
        CNTR_Poke(id, wave, "loop", &on);
        CNTR_PokeAddDSV(id, env, "index", clock, "control_time");
        CNTR_Poke(id, env, "attack", &attack);
        CNTR_Poke(id, env, "sustain", &hold);
        CNTR_Poke(id, env, "decay", &decay);
        CNTR_Poke(id, env, "loop", &on);
        CNTR_PokeAddDSV(id, sum, "input0", wave, "result");
        CNTR_PokeAddDSV(id, sum, "input1", env, "result");
        CNTR_Poke(id, sum, "operation0", &on);
        const std::string input = "input" + std::to_string(a), gain = "scale" + std::to_string(a);
        CNTR_PokeAddDSV(id, fora, input.c_str(), sum, "result");
        CNTR_Poke(id, fora, gain.c_str(), &scale);
    }
}

void BM_TickWithComposite(benchmark::State &state) {
    Haptic_ID *id = clientfixture::OpenStartedDummy("CLIENT");
    const float v[3] = {0.1f, 0.1f, 0.1f}, point[3] = {0.5f, 0, 0}, normal[3] = {1, 0, 0};
    const float wide[3] = {12.8f, 12.8f, 12.8f};
    const float sample[8] = {0.1f, 0.2f, 0.3f, 0.2f, 0.1f, 0, -0.1f, 0};
    HAP_LoadSample(id, "bench", sample, 8, 1);
    HAP_MetaHandle meta = nullptr;
    // Pulses of 10 s (attack 10 ms) and looping playback keep each network producing force for the
    // whole run; FFE_PlaySample divides its scales by 128.
    switch (state.range(0)) {
    case kVibroKick:
        FFE_VibroKick(id, &meta, v, 0, 10.0f);
        break;
    case kRecoil:
        FFE_Recoil(id, &meta, v, 0, 10.0f);
        break;
    case kMachineGun:
        FFE_MachineGun(id, &meta, v, 0, 0.1f, 1);
        break;
    case kWall:
        FFE_Wall(id, &meta, v, point, normal, -1.0f, -0.1f);
        break;
    case kWaveAxis:
        FFE_WaveAxis(id, &meta, 0, 0.1f, 20.0f);
        break;
    case kVibrateAxes:
        FFE_VibrateAxes(id, &meta, v, 1e6f, 20.0f);
        break;
    case kTimedBuffet:
        FFE_TimedBuffet(id, &meta, 0.1f, 1e6f, 20.0f);
        break;
    case kDirectionForce:
        FFE_DirectionForce(id, &meta, 30, 0.1f, 10.0f);
        break;
    case kCollide:
        FFE_Collide(id, &meta, 30, 0.1f, 10.0f);
        break;
    case kPlaySample:
        FFE_PlaySample(id, &meta, "bench", wide, 1, 0, 100.0f);
        break;
    case kPlaySamButton:
        FFE_PlaySamButton(id, &meta, 0, "bench", v, 1, 0, 100.0f);
        break;
    case kDozenBlocks:
        DozenBlocks(id);
        break;
    default:
        break;
    }
    {
        ServerLock lock;
        PF_ALL.toggles[0].state = 1; // pressed once and held: the triggered networks play
    }
    tickbaseline::Run(state, state.range(0) == kNone, [] {
        ServerLock lock;
        benchmark::DoNotOptimize(ServoIterateOnce());
    });
    {
        // Shows that the network was producing force, not idling, when the run ended.
        ServerLock lock;
        double force = 0;
        for (int a = 0; a < 3; ++a) force += std::abs(PF_ALL.axes[a].limitedForce[PF_ALL.cur]);
        state.counters["force"] = force;
    }
    HAP_Close(&id);
}
BENCHMARK(BM_TickWithComposite)->ArgName("network")->DenseRange(kNone, kDozenBlocks);

} // namespace

BENCHMARK_MAIN();
