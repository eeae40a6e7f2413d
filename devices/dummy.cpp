// The dummy device: six operations that succeed and touch nothing, so the whole server runs
// without hardware on whatever raw positions and toggle states it already holds.
#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "servo/pf_server.h"

namespace {
int DummyOk() { return 1; }
uint16_t DummyNative(uint16_t, uint16_t) { return 1; } // the server runs every control itself
int DummyClose() {
    PF_ALL.channel.reset(); // releases the private block with the channel
    return 1;
}
} // namespace

int DCDummy() {
    auto dc = std::make_unique<DeviceChannel>();
    dc->initer = DummyOk;
    dc->parser = DummyOk;
    dc->reader = DummyOk;
    dc->writer = DummyOk;
    dc->native = DummyNative;
    dc->closer = DummyClose;
    dc->priv = std::make_unique<DevicePrivate>();
    DCInstallChannel(std::move(dc));
    return 1;
}
