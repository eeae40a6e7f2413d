// haptest: tries a force-feedback device's effects, displays and tests from single key presses.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "haptest/menu.h"
#include "haptest/program.h"
#include "haptest/shell.h"

namespace {

// Settles the device file and an optional device name, then hands control to StartUp and
// PollingLoop, which work on the same Program. The command line is checked in full before the
// console or the device is touched, so help and usage errors return with the terminal as it was.
constexpr const char *kDefaultDeviceFile = "../config/HAPTIC.DEV";

void Usage(FILE *to) {
    std::fprintf(to,
                 "usage: haptest [--devices FILE] [DEVICE]\n"
                 "\n"
                 "Opens the force-feedback device DEVICE, starts its servo, creates the standard effects\n"
                 "and lets you try every effect, display and test from single key presses. Without\n"
                 "DEVICE it asks for the device and its serial port.\n"
                 "\n"
                 "  --devices FILE  the device file naming the devices (default: the environment\n"
                 "                  variable ZANDREL_DEVICE_FILE, else %s relative to the\n"
                 "                  working directory). A configuration file it names that is not found\n"
                 "                  from the working directory is looked for in the device file's folder.\n"
                 "\n"
                 "Keys are read one at a time from standard input: from a terminal without ENTER and\n"
                 "without echo, or from a pipe, one byte a key; at the end of piped input the device is\n"
                 "closed and the program ends. SIGINT and SIGTERM close the device (its force goes to\n"
                 "zero) and restore the terminal before the program ends.\n"
                 "\n"
                 "Exit status: 0 after key Q or after a failure in the polling loop; -1, reported as 255,\n"
                 "after a failure while starting or in a test that ends the program.\n",
                 kDefaultDeviceFile);
}

} // namespace

int main(int argc, char **argv) {
    // Static storage keeps the state alive until the process ends, whichever function ends it.
    static Program p;
    const char *deviceFile = std::getenv("ZANDREL_DEVICE_FILE");
    // A variable that is set but empty counts as unset. The order of strength is --devices, then
    // the environment, then the default.
    if (!deviceFile || !*deviceFile) deviceFile = kDefaultDeviceFile;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            Usage(stdout);
            return 0;
        } else if (std::strcmp(a, "--devices") == 0 && i + 1 < argc) {
            deviceFile = argv[++i];
        } else if (a[0] != '-' && !p.deviceName) {
            // Only the pointer is kept, which is enough because argv lasts as long as the program.
            p.deviceName = a;
        } else {
            Usage(stderr);
            return 2;
        }
    }
    // The comparison includes equality because the terminator needs a byte too: a buffer of 8
    // would hold a name of 7 characters. The copy below relies on this check.
    if (std::strlen(deviceFile) >= sizeof p.deviceFile) {
        std::fprintf(stderr, "haptest: the device file's name is too long\n");
        return 2;
    }
    // HAP_Open turns "\" into "/" in place, so it gets a copy it may write.
    std::memcpy(p.deviceFile, deviceFile, std::strlen(deviceFile) + 1);

    // Stop signals are caught before key reading begins, so there is no moment when keys are being
    // read but a signal would go unhandled.
    ConsoleCatchStopSignals();
    ConsoleKeysBegin();
    Menu menu;
    // The loop has no exit of its own. Whenever PollingLoop returns, StartUp runs again on the
    // same Program and Menu, so what they hold carries over; the program ends from within the
    // functions called here.
    for (;;) {
        StartUp(p);
        PollingLoop(p, menu);
    }
}
