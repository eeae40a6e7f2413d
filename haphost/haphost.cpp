// haphost: serves the device of this machine to one TCP client at a time over TCP.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "haphost/host.h"

namespace {
// Turns the command line into one call of HostRun, whose result becomes the exit code. Options may
// come in any order, a repeated one replacing the earlier, and bad input is refused before
// listening starts. The usage text goes to stdout with code 0 for a help request and to stderr
// with code 2 for an error.
void Usage(FILE *to) {
    std::fprintf(to,
                 "usage: haphost --port N [--bind ADDRESS]\n"
                 "\n"
                 "Serves this machine's haptic device to one client at a time over TCP. A client opens\n"
                 "the device through a device file entry of communication type Socket naming this\n"
                 "host and port; its configuration lines reach this host's server.\n"
                 "\n"
                 "  --port N        TCP port to listen on\n"
                 "  --bind ADDRESS  local address to listen on (default 127.0.0.1, this machine only;\n"
                 "                  give 0.0.0.0 to accept clients from the network)\n"
                 "\n"
                 "When a client disconnects, stalls for %.0f s in the middle of a request, or the host\n"
                 "gets SIGINT or SIGTERM, the servo is stopped, the force set to zero and the device\n"
                 "closed; the host then waits for the next client (or exits on a signal). Pressing a\n"
                 "key on the terminal while the host waits for a client ends it.\n",
                 kStallSeconds);
}

} // namespace

int main(int argc, char **argv) {
    int port = 0;
    const char *bind = nullptr;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option that needs a value but comes last fails its i + 1 test and ends in the usage
        // error.
        if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--bind" && i + 1 < argc) {
            bind = argv[++i];
        } else {
            Usage(stderr);
            return 2;
        }
    }
    // Zero covers both a missing --port and text such as "abc", which atoi turns into 0.
    if (port <= 0 || port > 65535) {
        Usage(stderr);
        return 2;
    }
    // With false the host goes on to the next client after one leaves.
    return HostRun(port, bind, false);
}
