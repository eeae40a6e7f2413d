// haphost: serves the device of this machine to one TCP client at a time over TCP.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devices/port_policy.h"
#include "haphost/host.h"

namespace {
void Usage(FILE *to) {
    std::fprintf(to,
                 "usage: haphost --port N [--bind ADDRESS] [--allow-port PATH]... [--deadman MS]\n"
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
                 "\n"
                 "When a client disconnects, stalls for %.0f s in the middle of a request, or the host\n"
                 "gets SIGINT or SIGTERM, the servo is stopped, the force set to zero and the device\n"
                 "closed; the host then waits for the next client (or exits on a signal). Pressing a\n"
                 "key on the terminal while the host waits for a client ends it.\n",
                 kStallSeconds);
}

// A whole decimal number in [low, high], or -1.
long Number(const char *text, long low, long high) {
    char *end = nullptr;
    long value = std::strtol(text, &end, 10);
    return (end != text && *end == '\0' && value >= low && value <= high) ? value : -1;
}

} // namespace

int main(int argc, char **argv) {
    long port = 0;
    const char *bind = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--port" && i + 1 < argc) {
            port = Number(argv[++i], 1, 65535);
        } else if (a == "--bind" && i + 1 < argc) {
            bind = argv[++i];
        } else if (a == "--allow-port" && i + 1 < argc) {
            if (!PortPolicyAllow(argv[++i])) {
                std::fprintf(stderr, "haphost: --allow-port %s: not an absolute path\n", argv[i]);
                return 2;
            }
        } else if (a == "--deadman" && i + 1 < argc) {
            long ms = Number(argv[++i], 1, 3600000);
            if (ms < 0) {
                std::fprintf(stderr, "haphost: --deadman %s: not a number of milliseconds (1 .. 3600000)\n",
                             argv[i]);
                return 2;
            }
            HostSetDeadman(static_cast<int>(ms));
        } else {
            Usage(stderr);
            return 2;
        }
    }
    if (port <= 0) {
        Usage(stderr);
        return 2;
    }
    return HostRun(static_cast<int>(port), bind, false);
}
