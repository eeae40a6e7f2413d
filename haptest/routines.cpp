// The standard effects, the centering force, homing, the device information table and the effect keys.
#include "haptest/routines.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <vector>

namespace {

// A per-axis array: the values given from axis 0 on, then rest on every further axis.
struct Axes {
    float v[kMaxAxes];
    // Values past kMaxAxes are dropped, so a long list cannot overrun v, and an empty list gives
    // rest on all nine axes. Axes({0.4f, 0.5f, 0.6f}, 0.1f) yields 0.4, 0.5, 0.6 and then six
    // times 0.1.
    Axes(std::initializer_list<float> first, float rest = 0) {
        int i = 0;
        for (float x : first)
            if (i < kMaxAxes) v[i++] = x;
        for (; i < kMaxAxes; ++i) v[i] = rest;
    }
    // Lets an Axes be passed directly where a call takes a float array. A temporary lives only
    // until the end of the full call expression, so the pointer must not be kept beyond it.
    operator const float *() const { return v; }
};

// The durations of the position, velocity, acceleration and force commands: unlimited on the
// first three axes, one second on the others.
const Axes kCommandTimes({-1, -1, -1}, 1.0f);
// SetupForce and SetupForceArrays both read this, so the timing test sends the same forces as key
// 6.
const Axes kSetupForces({0.4f, 0.5f, 0.6f}, 0.1f);

// Fills sample handles 0 and 1, which SetupPlay reads; it must therefore run before SetupPlay.
int SetupSample(Program &p) {
    float sine[63];
    int count = 0;
    // k runs from 0 to 62, since 0.1 * 62 = 6.2 is still below 6.28 and 6.3 is not. That gives 63
    // values, just under one full sine period, and the count test keeps the array bound even if
    // the step is changed.
    for (int k = 0; 0.1 * k < 6.28 && count < 63; ++k) sine[count++] = static_cast<float>(std::sin(0.1 * k));
    if (Failed(HAP_SampleEdit(p.connection, &p.effects.samples[0], 62, 0, 62, sine))) return 0;
    if (Failed(HAP_SampleRandom(p.connection, &p.effects.samples[1], -0.5f, 0.5f, 15.0f))) return 0;
    return 1;
}

// Multiplier, offset and control values go through the same handle before HAP_Play is called. The
// first failure returns at once, so nothing is played with half of its settings.
int SetupPlay(Program &p) {
    HAP_Handle *h = &p.effects.standard[kSamplePlay][0];
    unsigned char types[kMaxAxes], continuities[kMaxAxes];
    HAP_Handle samples[kMaxAxes];
    for (int i = 0; i < kMaxAxes; ++i) {
        types[i] = 'p';
        continuities[i] = 1;
        // Axis 2 plays the random sample and every other axis shares the sine.
        samples[i] = i == 2 ? p.effects.samples[1] : p.effects.samples[0];
    }
    // The play times are -1 on all nine axes, unlike kCommandTimes, which changes to one second
    // from axis 3 on.
    const Axes ones({}, 1.0f), zeros({}), scales({}, -0.5f), times({}, -1.0f);
    if (Failed(HAP_PlayMult(p.connection, h, ones))) return 0;
    if (Failed(HAP_PlayAdd(p.connection, h, zeros))) return 0;
    if (Failed(HAP_PlayCntl(p.connection, h, types, scales, ones, ones, ones, continuities))) return 0;
    if (Failed(HAP_Play(p.connection, h, samples, times, ones))) return 0;
    return 1;
}

int SetupVibration(Program &p) {
    // Six magnitudes are listed, so axes 6 to 8 get 0.
    const Axes magnitudes({0.5f, 0.7f, 0.3f, 0.2f, 0.3f, 0.1f});
    return !Failed(HAP_Vibration(p.connection, &p.effects.standard[kVibration][0], -1.0f, magnitudes, 0.5f,
                                 -1.0f, 1.0f));
}

int SetupPosition(Program &p) {
    HAP_Handle *h = &p.effects.standard[kPosition][0];
    // The gain is sent before the position command that works with it. Axes 3 to 8 get a gain of
    // -0.3 here, while the velocity and acceleration steps leave theirs at 0.
    if (Failed(HAP_PutKP(p.connection, h, Axes({-0.3f, 0.3f, -0.15f}, -0.3f), Axes({}, 1.0f)))) return 0;
    return !Failed(HAP_PutPos(p.connection, h, Axes({}), kCommandTimes));
}

int SetupVelocity(Program &p) {
    HAP_Handle *h = &p.effects.standard[kVelocity][0];
    // Only the first three axes get a velocity gain; the commanded velocity below is 0 on every
    // axis.
    if (Failed(HAP_PutKV(p.connection, h, Axes({-1.1f, 1.1f, -1.1f}), Axes({}, 1.0f)))) return 0;
    return !Failed(HAP_PutVel(p.connection, h, Axes({}), kCommandTimes));
}

int SetupAcceleration(Program &p) {
    HAP_Handle *h = &p.effects.standard[kAcceleration][0];
    // Same pattern as SetupVelocity with much smaller gains: gain first, then a zero command with
    // the shared durations.
    if (Failed(HAP_PutKA(p.connection, h, Axes({-0.02f, 0.02f, -0.001f}), Axes({}, 1.0f)))) return 0;
    return !Failed(HAP_PutAcc(p.connection, h, Axes({}), kCommandTimes));
}

int SetupForce(Program &p) {
    return !Failed(HAP_PutForce(p.connection, &p.effects.standard[kForce][0], kSetupForces, kCommandTimes));
}

} // namespace

// Both arrays must have room for kMaxAxes values, as all of them are written whatever the device's
// axis count.
void SetupForceArrays(float *forces, float *times) {
    for (int i = 0; i < kMaxAxes; ++i) {
        forces[i] = kSetupForces.v[i];
        times[i] = kCommandTimes.v[i];
    }
}

void SetupStandardEffects(Program &p) {
    struct Step {
        int (*run)(Program &);
        const char *failed;
    };
    // The order matters: SetupSample has to come before SetupPlay, which uses its handles.
    static const Step kSteps[] = {
        {SetupSample, "SetupSample FAILED!!\n\n"},
        {SetupPlay, "SetupPlay FAILED!!\n\n"},
        {SetupVibration, "SetupVibration FAILED!!\n\n"},
        {SetupPosition, "SetupPosition FAILED!!\n\n"},
        {SetupVelocity, "SetupVelocity FAILED!!\n\n"},
        {SetupAcceleration, "SetupAcceleration FAILED!!\n\n"},
        {SetupForce, "Setup Force FAILED!!\n\n"},
    };
    // Every step runs: once one has failed and closed the connection, the later ones say so too.
    for (const Step &step : kSteps) {
        if (step.run(p)) continue;
        std::printf("%s", step.failed);
        // This can run more than once in a pass, as each later step that fails on the closed
        // connection comes here too.
        CloseDevice(p);
    }
}

// The polling loop calls this on each pass while centering is on, so the force follows the
// position. ToggleCentering also calls it once before restarting the effect.
int CenteringStep(Program &p) {
    float positions[kMaxAxes] = {};
    if (Failed(HAP_GetPos(p.connection, positions))) return 0;
    Axes forces({}), times({}, -1.0f);
    // A positive force drives an axis towards higher positions, so the force against the
    // position is the one that centres.
    forces.v[0] = -0.3f * positions[0];
    // A position of 0.5 gives a force of -0.15, and -0.5 gives 0.15. Axis 2 has half this gain,
    // and the axes from 3 on keep a force of 0.
    forces.v[1] = -0.3f * positions[1];
    forces.v[2] = -0.15f * positions[2];
    // Centering has its own slot, so it does not replace the handle in slot 0 that key 6 selects.
    // ToggleCentering restarts and stops the force through this same slot.
    return !Failed(HAP_PutForce(p.connection, &p.effects.standard[kForce][kCenteringSlot], forces, times));
}

int HomingTest(Program &p) {
    std::printf("Testing: HAP_SetHome Routines\n\n");
    // The first 24 records are marked; the bit set covers every record the device has, since the
    // call reads one bit per record.
    int records = p.info ? p.info->numAxes + p.info->numValuators : 0;
    // The + 1 covers the remainder of the division: 30 records give 30 / 8 + 1 = 4 bytes, or 32
    // bits. With 24 records or fewer the size is also 4, so the three bytes set below always
    // exist.
    std::vector<unsigned char> bits(static_cast<size_t>(records > 24 ? records : 24) / 8 + 1, 0);
    bits[0] = bits[1] = bits[2] = 0xFF;
    if (Failed(HAP_SetHome(p.connection, bits.data()))) return 0;
    std::printf("Done: HAP_SetHome Routines\n\n");
    return 1;
}

int DeviceInformation(Program &p) {
    // The pointer only tells whether a device record was read; the printed values come from the
    // copy made at start-up.
    if (!p.info) return 0;
    const Program::StartInfo &d = p.startInfo;
    std::printf("\n\n");
    std::printf("Num Valuators: %d\n", d.numValuators);
    std::printf("  Num Toggles: %d\n", d.numToggles);
    std::printf("     Num Axes: %d\n\n", d.numAxes);
    std::printf("Axis #    Min    Max  Max_Force\n");
    std::printf("------    ---    ---  ---------\n");
    // OpenAndStart refuses a device with more than kMaxAxes axes, which keeps i inside the
    // start-up arrays.
    for (int i = 0; i < d.numAxes; ++i)
        std::printf("%2d     %6.2f %6.2f %6.2f\n", i, d.axisMin[i], d.axisMax[i], d.axisMaxForce[i]);
    std::printf("\n\n");
    return 1;
}

// Single effects are selected through currentEffect for keys R, P and S, composites through
// currentComposite for a and c. The two selections are independent, so choosing one kind leaves
// the other as it was.
bool EffectKey(Program &p, int key) {
    Haptic_ID *c = p.connection;
    EffectHandles &e = p.effects;
    HAP_Status *s = nullptr;
    switch (key) {
    case 'v':
        s = FFE_Vibration(c, &e.vibration, Axes({0.6f, 0.4f, 0, 0.4f, 0.4f, 0.1f}), 10.0f);
        // The selection points at the handle variable and is made even when the call failed. Act
        // therefore tests the handle itself before it sends a command.
        p.currentEffect = &e.vibration;
        break;
    case 'i':
        s = FFE_Impulse(c, &e.impulse, Axes({0.5f, 0.7f, 0}), 1.0f);
        p.currentEffect = &e.impulse;
        break;
    case 'f':
        s = FFE_Force(c, &e.force, Axes({0.5f, 0.5f, 0}));
        p.currentEffect = &e.force;
        break;
    case 's':
        s = FFE_Spring(c, &e.spring, Axes({0, 0, 0}), Axes({2.0f, 2.0f, 2.0f}));
        p.currentEffect = &e.spring;
        break;
    case 'd':
        s = FFE_Damping(c, &e.damping, Axes({0.15f, 0.15f, 0.15f}));
        p.currentEffect = &e.damping;
        break;
    case 'm':
        s = FFE_Mass(c, &e.mass, Axes({0.008f, 0.008f, 0.008f}));
        p.currentEffect = &e.mass;
        break;
    case 'b':
        s = FFE_Buffet(c, &e.buffet, &e.buffetSamples, Axes({0.4f, 0.4f, 0, 0.4f, 0.4f, 0.1f}), 20.0f);
        p.currentEffect = &e.buffet;
        break;
    case 'k':
        s = FFE_VibroKick(c, &e.vibroKick, Axes({0.5f, 0.7f, 0}), 0, 1.0f);
        p.currentComposite = &e.vibroKick;
        break;
    case 'r':
        s = FFE_Recoil(c, &e.recoil, Axes({0.5f, 0.7f, 0}), 0, 0.5f);
        p.currentComposite = &e.recoil;
        break;
    case 'h':
        s = FFE_MachineGun(c, &e.machineGun, Axes({0, -10.0f, 0}), 0, 0.1f, 1);
        p.currentComposite = &e.machineGun;
        break;
    case 'w':
        // Point and normal beyond the first three axes are 0.
        s = FFE_Wall(c, &e.wall, Axes({1.0f, 1.0f, 0}), Axes({0, 0, 0}), Axes({1.0f, 0, 0}), -10.0f, -0.2f);
        p.currentComposite = &e.wall;
        break;
    default:
        // Makes Act print its invalid selection message.
        return false;
    }
    // A failure is printed here, but the key still counts as handled.
    Failed(s);
    return true;
}
