// Feeds arbitrary configuration lines to the parser, one per input line, with a dummy device.
#include <cstddef>
#include <cstdint>
#include <string>

#include "protocol/packet_server.h"
#include "server/config_parse.h"
#include "servo/pf_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    StartComm();
    char answer[1500];
    size_t n;
    PFConfigParse("DeviceType Dummy", answer, sizeof answer, &n);
    std::string input(reinterpret_cast<const char *>(data), size);
    size_t at = 0;
    while (at <= input.size()) {
        size_t end = input.find('\n', at);
        if (end == std::string::npos) end = input.size();
        std::string line = input.substr(at, end - at);
        if (line.size() < 1996) PFConfigParse(line.c_str(), answer, sizeof answer, &n);
        at = end + 1;
    }
    return 0;
}
