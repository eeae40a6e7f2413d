// haphost: serves the device of this machine to one TCP client at a time over TCP.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "client/zandrel.h"
#include "devices/port_policy.h"
#include "haphost/host.h"
#include "servo/client_budget.h"

namespace {
void Usage(FILE *to) {
    std::fprintf(to,
                 "usage: haphost --port N [--bind ADDRESS] [--allow-port PATH]... [--deadman MS]\n"
                 "               [--client-memory MB]\n"
                 "       haphost --version\n"
                 "\n"
                 "Serves this machine's haptic device to one client at a time over TCP. A client opens\n"
                 "the device through a device file entry of communication type Socket naming this\n"
                 "host and port; its configuration lines reach this host's server.\n"
                 "\n"
                 "haphost has no authentication: whoever reaches the port drives the motors. Keep it on\n"
                 "the loopback address (the default) or on a network you trust.\n"
                 "\n"
                 "  --port N           TCP port to listen on\n"
                 "  --bind ADDRESS     local address to listen on (default 127.0.0.1, this machine only;\n"
                 "                     ZANDREL_BIND_ADDRESS also sets it; 0.0.0.0 is every interface)\n"
                 "  --allow-port PATH  let clients open this terminal device too (repeatable); without\n"
                 "                     it they reach only /dev/ttyS*, /dev/ttyUSB* and /dev/ttyACM*,\n"
                 "                     never a pseudo-terminal or a console\n"
                 "  --deadman MS       treat a client that sends nothing for MS milliseconds as gone\n"
                 "                     (off by default: an idle application may leave a spring running)\n"
                 "  --client-memory MB what one client may make the server hold (samples, polygons,\n"
                 "                     controls; default 64 MB): a request beyond it gets an error\n"
                 "  --version          print the version and exit\n"
                 "\n"
                 "When a client disconnects, stalls for %.0f s in the middle of a request, or the host\n"
                 "gets SIGINT or SIGTERM, the servo is stopped, the force set to zero and the device\n"
                 "closed; the host then waits for the next client (or exits on a signal). Pressing a\n"
                 "key on the terminal while the host waits for a client ends it.\n",
                 kStallSeconds);
}

// A whole decimal number in 1 .. high, or 0.
int WholeNumber(const char *text, long high) {
    char *end = nullptr;
    errno = 0;
    long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || n < 1 || n > high) return 0;
    return static_cast<int>(n);
}

int BadCommandLine(const char *why, const char *what) {
    std::fprintf(stderr, "haphost: %s: %s; try --help\n", why, what);
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    int port = 0;
    const char *bind = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("haphost %s\n", ZANDREL_VERSION);
            return 0;
        } else if (a == "--port" || a == "--bind" || a == "--allow-port" || a == "--deadman" ||
                   a == "--client-memory") {
            if (i + 1 >= argc || !*argv[i + 1]) return BadCommandLine("missing value for", argv[i]);
            const char *v = argv[++i];
            if (a == "--bind") {
                bind = v;
            } else if (a == "--allow-port") {
                if (!PortPolicyAllow(v)) return BadCommandLine("--allow-port takes an absolute path, not", v);
            } else if (a == "--client-memory") {
                const int mb = WholeNumber(v, 1 << 20);
                if (!mb) return BadCommandLine("--client-memory takes 1 .. 1048576 MB, not", v);
                ClientBudgetSetLimit(static_cast<size_t>(mb) << 20);
            } else if (a == "--deadman") {
                const int ms = WholeNumber(v, 3600000);
                if (!ms) return BadCommandLine("--deadman takes 1 .. 3600000 milliseconds, not", v);
                HostSetDeadman(ms);
            } else if (!(port = WholeNumber(v, 65535))) {
                return BadCommandLine("--port takes 1 .. 65535, not", v);
            }
        } else {
            return BadCommandLine("unknown option", argv[i]);
        }
    }
    if (!port) return BadCommandLine("missing", "--port N");
    return HostRun(port, bind, false);
}
