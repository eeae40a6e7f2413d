// Start-up, the selection menus, opening and starting the device, the polling loop and its keys.
#include "haptest/shell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "haptest/displays.h"
#include "haptest/routines.h"
#include "haptest/timing.h"

namespace {

constexpr int kDriveSleepMs = 5;
// Without the drive flag a pass waits this long for a key instead of spinning: the live display
// then refreshes as often as with it.
constexpr int kIdleWaitMs = 5;

void Fatal(Program &p, const HAP_Status *s) {
    if (!Failed(s)) return;
    StartupFailed(p);
}

// A selection reads one key. What was typed ahead is dropped before the question is printed, so a
// key typed once the question is on the screen always counts.
int Select(Program &p) {
    std::fflush(stdout);
    return ReadKey(p);
}

void SelectDevice(Program &p) {
    static const char *const names[6] = {"MorvathPlenvoYoke", "CHForceFX",   "ZandrelJoystick3",
                                         "ZandrelWheel",      "ZandrelYoke", "ZandrelHandcontroller"};
    ConsoleDiscardPending();
    std::printf("Select the Device you wish to connect to: \n");
    std::printf("(names are as the appear in ..\\config\\HAPTIC.DEV file) \n");
    for (int i = 0; i < 6; ++i) std::printf("   %d. %s\n", i + 1, names[i]);
    int choice = Select(p);
    const char *name = choice >= '1' && choice <= '6' ? names[choice - '1'] : names[0];
    bool iforce = choice == '2';

    Fatal(p, HAP_Open(&p.connection, name, p.deviceFile));
    char port[1000] = "";
    Fatal(p, HAP_GetSetupData(p.connection, iforce ? "IFORCE" : "IMC0", port));
    std::printf("The serial port to connect to the device in the setup file is:\n");
    std::printf("%s\n", port);

    ConsoleDiscardPending();
    std::printf("Select the Serial Port the device is connected to: \n");
    std::printf("   1. COM1\n");
    std::printf("   2. COM2\n");
    choice = Select(p);
    // The motion controller's line carries only the port: it keeps its configured baud and counts.
    if (choice == '1')
        Fatal(p, iforce ? HAP_SendSetupLine(p.connection, "IFORCE", "COM1 9600")
                        : HAP_SendSetupLine(p.connection, "IMC0", "COM1"));
    else if (choice == '2')
        Fatal(p, iforce ? HAP_SendSetupLine(p.connection, "IFORCE", "COM2 9600")
                        : HAP_SendSetupLine(p.connection, "IMC0", "COM2"));
}

void KeepStartInfo(Program &p) {
    Program::StartInfo &k = p.startInfo;
    const HAP_DeviceInfo &d = *p.info;
    k = {d.numToggles, d.numValuators, d.numAxes, {}, {}, {}};
    for (int i = 0; i < d.numAxes && i < kMaxAxes; ++i) {
        k.axisMin[i] = d.axisMin[i];
        k.axisMax[i] = d.axisMax[i];
        k.axisMaxForce[i] = d.axisMaxForce[i];
    }
}

void OpenAndStart(Program &p) {
    if (p.deviceName) Fatal(p, HAP_Open(&p.connection, p.deviceName, p.deviceFile));
    char servo[1000] = "";
    Fatal(p, HAP_GetSetupData(p.connection, "Servo", servo));
    if (std::strcmp(servo, "CLIENT") == 0) p.drive = true;
    Fatal(p, HAP_StartServer(p.connection));
    Fatal(p, HAP_GetDeviceInfo(p.connection, &p.info));
    if (p.info->numAxes > kMaxAxes) {
        std::printf("The device has %d powered axes; this program handles at most %d, as many as HAP_Play "
                    "plays.\n",
                    p.info->numAxes, kMaxAxes);
        StartupFailed(p);
    }
    KeepStartInfo(p);
    Fatal(p, HAP_SetUnits(p.connection, HAP_NORMALIZED));
    SetupStandardEffects(p);
    Fatal(p, HAP_DMO(p.connection, 1));
}

bool IsEffectKey(int key) {
    return key != 0 && std::strchr("123456bdfhikmrsvw", key) != nullptr;
}
bool IsCompositeKey(int key) {
    return key != 0 && std::strchr("hkrw", key) != nullptr;
}

// Ends the program after a failure in the loop: the device is closed first.
[[noreturn]] void EndFromLoop(Program &p) {
    CloseDevice(p);
    std::exit(0);
}

void ToggleCentering(Program &p) {
    p.centering = !p.centering;
    HAP_Handle *force = &p.effects.standard[kForce][kCenteringSlot];
    if (p.centering) {
        CenteringStep(p);
        Failed(HAP_RestartEffect(p.connection, force));
    } else {
        Failed(HAP_StopEffect(p.connection, force));
    }
}

// Acts on one key; true when the program is to restart.
bool Act(Program &p, int key) {
    switch (key) {
    case 0:
        return false;
    case 'Q':
        TimingReport(p);
        WaitForEnter(p);
        CloseDevice(p);
        WaitForEnter(p);
        std::exit(0);
    case 'X':
        TimingReport(p);
        CloseDevice(p);
        WaitForEnter(p);
        return true;
    case 'H':
        HomingTest(p);
        WaitForEnter(p);
        return false;
    case 'I':
        DeviceInformation(p);
        WaitForEnter(p);
        return false;
    case 'D':
        p.drive = !p.drive;
        std::printf(p.drive ? "Using HAP_DriveServo\n" : "No longer using HAP_DriveServo...\n");
        return false;
    case 'T':
        CallTimingTest(p, p.drive);
        return false;
    case 'C':
        ToggleCentering(p);
        return false;
    case 'R':
    case 'P':
    case 'S':
        if (p.currentEffect && *p.currentEffect) {
            HAP_Status *(*command)(Haptic_ID *, HAP_Handle *) = key == 'R'   ? HAP_RestartEffect
                                                                : key == 'P' ? HAP_PauseEffect
                                                                             : HAP_StopEffect;
            Failed(command(p.connection, p.currentEffect));
        }
        return false;
    case 'a':
    case 'c':
        // The selection names the handle variable, which a reset empties: a removed composite is
        // never used again.
        if (p.currentComposite && *p.currentComposite)
            Failed(key == 'a' ? FFE_MetaStart(p.connection, *p.currentComposite)
                              : FFE_MetaStop(p.connection, *p.currentComposite));
        return false;
    case '+':
        HAP_RestartAllEffects(p.connection);
        return false;
    case '-':
        HAP_StopAllEffects(p.connection);
        return false;
    case '/':
        HAP_PauseAllEffects(p.connection);
        return false;
    case 'x':
        HAP_RemoveAllEffects(p.connection);
        Reset(p, false);
        // The timing monitor went with the effects: a new one starts now, so that the report at
        // Q or X covers the servo since this key rather than a monitor made as it reports.
        Failed(HAP_Time(p.connection, &p.timeStats));
        return false;
    case '7':
        p.valuatorDisplay = !p.valuatorDisplay;
        return false;
    case '8':
        p.toggleDisplay = !p.toggleDisplay;
        return false;
    case '9':
        ChooseAxis(p);
        return false;
    default:
        break;
    }
    if (key >= '1' && key <= '6') {
        p.currentEffect = &p.effects.standard[key - '1'][0];
        return false;
    }
    if (EffectKey(p, key)) return false;
    std::printf("\n\nINVALID SELECTION\n\n");
    return false;
}

} // namespace

void StartUp(Program &p) {
    std::printf("\n\n");
    std::printf("HAP Library Testing/Example Software\n");
    WaitForEnter(p);
    Reset(p, true);
    if (!p.deviceName) SelectDevice(p);
    OpenAndStart(p);
    ConsoleDiscardPending();
    std::printf("\nConnected to Device. Press any key to begin\n");
    std::fflush(stdout);
}

void PollingLoop(Program &p, Menu &menu) {
    for (;;) {
        StopIfSignalled(p);
        int key = PollKey(p, p.drive ? 0 : kIdleWaitMs);
        // A script's keys have run out: end as after a failure in the loop, with the device closed.
        if (key == kConsoleEnd) EndFromLoop(p);
        if (key < 0) key = 0;
        if (key) {
            EndLiveLine(p);
            PrintMenu(menu, key, p.drive != (key == 'D'), p.shownAxis);
        }
        if (p.drive) {
            PF_Sleep(kDriveSleepMs / 1000.0);
            if (Failed(HAP_DriveServo(p.connection))) EndFromLoop(p);
        }
        if (p.centering) CenteringStep(p);
        if (IsEffectKey(key))
            std::printf(IsCompositeKey(key) ? "\n[a] start or [c] stop  the effect?\n"
                                            : "\n[R]un [P]ause or [S]top the effect?\n");
        else if (!LiveDisplay(p))
            EndFromLoop(p);
        // What the key prints starts on a blanked line, not over the live values just shown.
        if (key) EndLiveLine(p);
        bool restart = Act(p, key);
        std::fflush(stdout);
        if (restart) return;
    }
}
