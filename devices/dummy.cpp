// The dummy device: six operations that succeed and touch nothing, so the whole server runs
// without hardware on whatever raw positions and toggle states it already holds.
#include "devices/device_channel.h"
#include "devices/device_types.h"

namespace {
int DummyInit(DeviceChannel &) {
    return 1;
}
int DummyParse(DeviceChannel &, const LineTokens &, ConfigReply &) {
    return 1;
}
int DummyRead(DeviceChannel &, DeviceFrame &) {
    return 1;
}
int DummyWrite(DeviceChannel &, const DeviceFrame &) {
    return 1;
}
uint16_t DummyNative(DeviceChannel &, uint16_t, uint16_t) {
    return 1;
} // the server runs every control itself
int DummyClose(DeviceChannel &) {
    return 1;
}
} // namespace

int DCDummy() {
    auto dc = std::make_unique<DeviceChannel>();
    dc->initer = DummyInit;
    dc->parser = DummyParse;
    dc->reader = DummyRead;
    dc->writer = DummyWrite;
    dc->native = DummyNative;
    dc->closer = DummyClose;
    dc->priv = std::make_unique<DevicePrivate>();
    DCInstallChannel(std::move(dc));
    return 1;
}
