// Reading hapsim's command line. Options may stand anywhere before DEVICE's "--".
#include "hapsim/sim_options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "client/zandrel.h"
#include "hapsim/sim_log.h"
#include "servo/line_tokens.h"

namespace {

// A whole-text number in [low, high]; anything else (trailing junk, nan, out of range) is refused.
bool Number(const char *text, double low, double high, double *out) {
    // Stands before strtod, whose decimal point otherwise follows the current locale.
    ClassicNumbers numbers;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // refuse a good number.
    errno = 0;
    double v = std::strtod(text, &end);
    // The end == text test catches text without a number, and *end catches a tail, as in "5ms".
    // *out keeps its earlier value on refusal.
    if (end == text || *end != '\0' || errno != 0 || !std::isfinite(v) || v < low || v > high) return false;
    *out = v;
    return true;
}

// "COMn" with n from 1 to 99: the names the library maps to ZANDREL_COMn.
bool PortName(const char *text) {
    if (std::strncmp(text, "COM", 3) != 0) return false;
    const char *digits = text + 3;
    size_t n = std::strlen(digits);
    // Refusing a leading zero rules out both "COM0" and a second spelling such as "COM07" for
    // COM7.
    if (n < 1 || n > 2 || digits[0] == '0') return false;
    for (size_t i = 0; i < n; ++i)
        if (digits[i] < '0' || digits[i] > '9') return false;
    return true;
}

// Logs the reason and returns kRefused, so that a caller can report and leave in one statement.
// The argument at fault comes second: "missing value for: --link; try --help".
OptionsResult Refuse(const char *why, const char *what) {
    SimLog("%s: %s; try --help", why, what);
    return OptionsResult::kRefused;
}

} // namespace

// The text is kept by hand: a new option needs its line here as well as its branch in
// ParseOptions, and a changed limit or default must be changed here too. The string is itself the
// format, so a literal percent sign in it has to be doubled.
void PrintUsage(FILE *to) {
    std::fprintf(to, "usage: hapsim [options] DEVICE [-- COMMAND [ARGS]]\n"
                     "       hapsim [--devices FILE] --check DEVICE\n"
                     "       hapsim --version\n"
                     "\n"
                     "Simulates the haptic device DEVICE of a device file on a pseudo-terminal, with the\n"
                     "counts, packet format, travel and scale of its configuration file, and prints\n"
                     "\"hapsim: DEVICE on PTY\". With a COMMAND, runs it with ZANDREL_COMn naming the\n"
                     "pseudo-terminal and ZANDREL_DEVICE_FILE naming the device file it used, and ends\n"
                     "with the command's exit status when it ends; otherwise runs until\n"
                     "SIGINT, SIGTERM or \"quit\", taking control lines on standard input.\n"
                     "\n"
                     "  --devices FILE     device file (default: ZANDREL_DEVICE_FILE, else the first\n"
                     "                     that exists of config/HAPTIC.DEV, ../config/HAPTIC.DEV,\n"
                     "                     $XDG_CONFIG_HOME/zandrel/HAPTIC.DEV, /etc/zandrel/HAPTIC.DEV\n"
                     "                     and the installed share/zandrel/config/HAPTIC.DEV)\n"
                     "  --old              speak the older motion-controller protocol\n"
                     "  --link PATH        make PATH a symbolic link to the pseudo-terminal\n"
                     "  --control PATH     create a FIFO at PATH that takes control lines\n"
                     "  --record FILE.csv  write one row per force packet\n"
                     "  --fixed-step MS    integrate MS milliseconds per force packet (deterministic)\n"
                     "  --spring K         centring spring, metric force per metric unit of travel\n"
                     "  --watchdog-ms N    packet watchdog time-out once the host switches it on\n"
                     "                     (default 50)\n"
                     "  --sensor COMn      also simulate a force/torque sensor on port COMn\n"
                     "  --evdev NAME       the name an event device (DeviceType Evdev) reports; it is\n"
                     "                     served as a FUSE file, named in ZANDREL_EVDEV for COMMAND\n"
                     "  --input-only       an event device without force feedback\n"
                     "  --check            list what the library's server would ignore, cut or refuse\n"
                     "                     in DEVICE's configuration file, with file and line, and\n"
                     "                     exit (0 only for a clean file)\n"
                     "\n"
                     "Control lines: press N, release N, valuator N VALUE, push AXIS FORCE,\n"
                     "place AXIS POSITION, drop, corrupt [BYTE], garbage N, silent MS|forever|off,\n"
                     "stall MS|forever|off, reconnect yes|no, sensor FX FY FZ TX TY TZ (with --sensor),\n"
                     "unplug, overflow (an event device), quit.\n");
}

// Reads the arguments once from left to right and stops at the first one it refuses. Values go
// into *out as they are met, so after kHelp or kRefused it may be partly filled. An option given
// twice keeps its last value, while a second DEVICE is refused. Conflicts between options are
// tested after the loop, when their order no longer matters.
OptionsResult ParseOptions(int argc, char **argv, SimOptions *out) {
    bool haveDevice = false;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // Tested ahead of the options because it begins with a dash too. What follows belongs to
        // the command untouched: in "hapsim DEV -- prog --old" the --old goes to prog.
        if (std::strcmp(a, "--") == 0) {
            if (!haveDevice) return Refuse("missing DEVICE before", "--");
            for (++i; i < argc; ++i) out->command.emplace_back(argv[i]);
            if (out->command.empty()) return Refuse("missing COMMAND after", "--");
            break;
        }
        // Acts as soon as it is reached, so it needs no DEVICE, but a mistake further left is
        // refused first.
        if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
            PrintUsage(stdout);
            return OptionsResult::kHelp;
        }
        if (std::strcmp(a, "--version") == 0) {
            std::printf("hapsim %s\n", ZANDREL_VERSION);
            // Shares kHelp with --help: the answer is already printed and there is nothing to run.
            return OptionsResult::kHelp;
        }
        // Options without a value must be handled before the general branch below, which would
        // refuse them as unknown.
        if (std::strcmp(a, "--old") == 0) {
            out->old = true;
            continue;
        }
        if (std::strcmp(a, "--input-only") == 0) {
            out->evdevInputOnly = true;
            continue;
        }
        if (std::strcmp(a, "--check") == 0) {
            out->check = true;
            continue;
        }
        // A lone "-" is not an option and falls through to be taken as DEVICE.
        if (a[0] == '-' && a[1] != '\0') {
            // Has to name the same options as the chain below. The last branch of that chain takes
            // whatever is left as --sensor, so an option added only here would have its value
            // checked as a port name.
            const bool takesValue = std::strcmp(a, "--devices") == 0 || std::strcmp(a, "--link") == 0 ||
                                    std::strcmp(a, "--control") == 0 || std::strcmp(a, "--record") == 0 ||
                                    std::strcmp(a, "--fixed-step") == 0 || std::strcmp(a, "--spring") == 0 ||
                                    std::strcmp(a, "--watchdog-ms") == 0 || std::strcmp(a, "--sensor") == 0 ||
                                    std::strcmp(a, "--evdev") == 0;
            // Comes before the test for a value, so that a misspelt option at the end of the line
            // is reported as unknown and not as lacking its value.
            if (!takesValue) return Refuse("unknown option", a);
            // The next argument is the value even when it starts with a dash: "--spring -1"
            // reaches the range check and is refused there, and "--link --old" names the link
            // "--old".
            if (i + 1 >= argc || argv[i + 1][0] == '\0') return Refuse("missing value for", a);
            // Moves the loop's own index, so the value is not read again as an option or DEVICE.
            const char *v = argv[++i];
            if (std::strcmp(a, "--devices") == 0) {
                out->devicesFile = v;
            } else if (std::strcmp(a, "--link") == 0) {
                out->link = v;
            } else if (std::strcmp(a, "--control") == 0) {
                out->control = v;
            } else if (std::strcmp(a, "--record") == 0) {
                out->record = v;
            } else if (std::strcmp(a, "--fixed-step") == 0) {
                // Zero is refused, since a step of no length would never move the mechanics.
                if (!Number(v, 0.001, 1000, &out->fixedStepMs))
                    return Refuse("--fixed-step takes 0.001 .. 1000 ms, not", v);
            } else if (std::strcmp(a, "--evdev") == 0) {
                out->evdevName = v;
            } else if (std::strcmp(a, "--spring") == 0) {
                if (!Number(v, 0, 1e9, &out->spring)) return Refuse("--spring takes a number from 0, not", v);
            } else if (std::strcmp(a, "--watchdog-ms") == 0) {
                // Fractions such as 12.5 pass, as Number reads a double.
                if (!Number(v, 1, 60000, &out->watchdogMs))
                    return Refuse("--watchdog-ms takes 1 .. 60000, not", v);
            } else {
                if (!PortName(v)) return Refuse("--sensor takes a port name COM1 .. COM99, not", v);
                out->sensorPort = v;
            }
            continue;
        }
        // Also catches a command given without "--": in "hapsim DEV prog" the word prog ends up
        // here.
        if (haveDevice) return Refuse("more than one DEVICE", a);
        out->device = a;
        haveDevice = true;
    }
    // Can be decided only now, because DEVICE may follow the options.
    if (!haveDevice) return Refuse("missing", "DEVICE");
    if (out->check && !out->command.empty())
        return Refuse("--check runs no command", out->command[0].c_str());
    // The record is opened last: it would write into the link's pseudo-terminal or the FIFO.
    if (!out->record.empty() && (out->record == out->link || out->record == out->control))
        return Refuse("--record names the file of --link or --control", out->record.c_str());
    // The arguments agree with one another, but nothing has been opened or looked up: an unknown
    // device or an unreadable file shows only when the caller uses these values.
    return OptionsResult::kRun;
}
