// haptest: tries a force-feedback device's effects, displays and tests from single key presses.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/console.h"
#include "haptest/menu.h"
#include "haptest/program.h"
#include "haptest/shell.h"

namespace {

void Usage(FILE *to) {
    std::fprintf(to,
                 "usage: haptest [--devices FILE] [DEVICE]\n"
                 "       haptest --version\n"
                 "\n"
                 "Opens the force-feedback device DEVICE, starts its servo, creates the standard effects\n"
                 "and lets you try every effect, display and test from single key presses. Without\n"
                 "DEVICE it asks for the device and its serial port. A device with more than 9 powered\n"
                 "axes is refused at start-up (the standard effects play one sample per axis, HAP_Play\n"
                 "at most 9).\n"
                 "\n"
                 "  --devices FILE  the device file naming the devices. Without it: the environment\n"
                 "                  variable ZANDREL_DEVICE_FILE, else the first that exists of\n"
                 "                  config/HAPTIC.DEV, ../config/HAPTIC.DEV,\n"
                 "                  $XDG_CONFIG_HOME/zandrel/HAPTIC.DEV (default ~/.config),\n"
                 "                  /etc/zandrel/HAPTIC.DEV and the installed\n"
                 "                  share/zandrel/config/HAPTIC.DEV. A configuration file it names\n"
                 "                  that is not found from the working directory is looked for in\n"
                 "                  the device file's folder.\n"
                 "  --version       print the version and exit\n"
                 "\n"
                 "Keys are read one at a time from standard input: from a terminal without ENTER and\n"
                 "without echo, or from a pipe, one byte a key; at the end of piped input the device is\n"
                 "closed and the program ends. SIGINT and SIGTERM close the device (its force goes to\n"
                 "zero) and restore the terminal before the program ends.\n"
                 "\n"
                 "Exit status: 0 after key Q or after a failure in the polling loop; 2 for a bad command\n"
                 "line; -1, reported as 255, after a failure while starting or in a test that ends the\n"
                 "program.\n");
}

int BadCommandLine(const char *why, const char *what) {
    std::fprintf(stderr, "haptest: %s: %s; try --help\n", why, what);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    static Program p;
    const char *given = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            Usage(stdout);
            return 0;
        } else if (std::strcmp(a, "--version") == 0) {
            std::printf("haptest %s\n", ZANDREL_VERSION);
            return 0;
        } else if (std::strcmp(a, "--devices") == 0) {
            if (i + 1 >= argc || !*argv[i + 1]) return BadCommandLine("missing value for", a);
            given = argv[++i];
        } else if (a[0] == '-') {
            return BadCommandLine("unknown option", a);
        } else if (p.deviceName) {
            return BadCommandLine("more than one DEVICE", a);
        } else {
            p.deviceName = a;
        }
    }
    const HAP_Status *found = HAP_FindDeviceFile(given, p.deviceFile, sizeof p.deviceFile);
    if (found->iserror) {
        PrintError(found);
        return 255; // a start-up failure, as the device's own would be
    }

    ConsoleCatchStopSignals();
    ConsoleKeysBegin();
    Menu menu;
    for (;;) {
        StartUp(p);
        PollingLoop(p, menu);
    }
}
