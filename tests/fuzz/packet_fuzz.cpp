// Feeds arbitrary byte streams to the packet server through the in-process transport, with a dummy
// device open and the control types registered, in pieces of the sizes the input chooses.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/inprocess_transport.h"
#include "protocol/packet_server.h"
#include "protocol/transport.h"
#include "server/config_parse.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"

namespace {
Transport *client = nullptr;

void Open() {
    if (client) client->close(&client);
    ZDC_InProcessCreate(&client);
    char answer[64];
    size_t n;
    for (const char *line : {"NumAxes 3", "NumToggles 10", "NumValuators 1", "DeviceType Dummy", "Servo CLIENT",
                             "Axis0 1000 -1 1 1 0 5", "DC_Initialize 1", "PF_StartServoing 1"})
        PFConfigParse(line, answer, sizeof answer, &n);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Open();
    // The first byte sets the piece size, so requests split across writes are exercised too.
    size_t piece = size ? (data[0] % 64) + 1 : 1;
    std::vector<uint8_t> reply(kServerPacketMax);
    for (size_t at = size ? 1 : 0; at < size && client; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        client->write(client, data + at, n);
        while (client->read(client, reply.data(), reply.size(), 0) > 0) {
        }
        ServerLock lock;
        if (!PF_ALL.serverTransport) break; // Terminate
    }
    return 0;
}
