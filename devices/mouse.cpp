// The mouse device: the X11 pointer's position across the screen drives axis records 0 and 1, the
// right button toggle 0 and the left button the first valuator; no force output.
#include <algorithm>
#include <vector>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "devices/pointer_watch.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

int MOUSE_Read(DeviceChannel &dc, DeviceFrame &frame);
bool MOUSE_WaitForFreshReading(double seconds);

namespace {

struct MouseState : DevicePrivate {
    uint16_t opened = 0;
    std::vector<double> unitPos;    // per axis record: its input this tick, 0 ... 1
    std::vector<double> lastNative; // per axis record: its value at the previous tick, native units
    PointerWatch pointer;           // the X server is asked on the watch's own thread, never in the tick
};

// Grows the arrays to the axis records now configured (never during a tick: the reader allocates
// nothing); a record added later starts from 0 like the first ones did. The dispatcher holds the
// locks that keep the reader out.
void SizeArrays(MouseState &m) {
    const size_t n = PF_ALL.axisRecordCount;
    if (m.unitPos.size() >= n) return;
    m.unitPos.resize(n, 0.5);
    m.lastNative.resize(n, 0.0);
}

int MouseInit(DeviceChannel &dc) {
    MouseState &m = DriverState<MouseState>(dc);
    switch (m.pointer.Open()) {
    case X11Pointer::kNoLibrary:
        RecordServerError(8002, "MOUSE_Init(libX11 not found: libX11.so.6 cannot be loaded)");
        return 0;
    case X11Pointer::kNoDisplay: {
        const char *display = std::getenv("DISPLAY");
        if (display && *display)
            RecordServerError(8001, "MOUSE_Init(no X display: cannot open DISPLAY '%.100s')", display);
        else
            RecordServerError(8001, "MOUSE_Init(no X display: DISPLAY is not set)");
        return 0;
    }
    case X11Pointer::kOpened:
        break;
    }
    SizeArrays(m);
    m.opened = 1;
    return 1;
}

// Every line succeeds; a line that raised the record count grows the arrays.
int MouseParse(DeviceChannel &dc, const LineTokens &, ConfigReply &) {
    MouseState &m = DriverState<MouseState>(dc);
    if (m.opened) SizeArrays(m);
    return 1;
}

// No motors: the forces go nowhere.
int MouseWrite(DeviceChannel &, const DeviceFrame &) {
    return 1;
}

// The server runs every control itself.
uint16_t MouseNative(DeviceChannel &, uint16_t, uint16_t) {
    return 1;
}

int MouseClose(DeviceChannel &) {
    return 1; // the private block closes the display connection when the channel is released
}

} // namespace

// Runs in the servo tick: no allocation, no blocking; it takes the watch's last reading, so a slow
// or stopped X server never holds the servo. Until a first reading, and while the pointer cannot
// be read (another screen, a lost connection), every record keeps its state.
int MOUSE_Read(DeviceChannel &dc, DeviceFrame &frame) {
    MouseState &m = DriverState<MouseState>(dc);
    if (!m.opened) {
        RecordServerError(8000, "MOUSE_Read leaving- not opened)");
        return 0;
    }
    PointerState state;
    if (!m.pointer.Last(&state)) return 1;
    const PointerSample &p = state.sample;
    const int width = state.width, height = state.height;

    frame.SetToggle(0, p.right ? 1 : 0);

    // The first valuator carries the left button as its position, 1.0 while down and 0.0 while up,
    // set through rawPos so the tick's own stages put it where every reader looks.
    std::span<FrameRecord> records = frame.Records();
    const size_t button = frame.numValuators ? frame.numAxes : records.size();
    if (button < records.size()) {
        FrameRecord &v = records[button];
        v.rawPos = v.home + (p.left ? v.scale : 0.0);
    }

    // Across the screen each moving record sweeps its travel, minExtent at the left or top edge to
    // maxExtent at the right or bottom; the others rest at the centre of their travel. Differences
    // are added, so homing moves the zero as it does for an encoder.
    const size_t n = std::min({records.size(), m.unitPos.size(), m.lastNative.size()});
    for (size_t i = 0; i < n; ++i) {
        if (i == button) continue;
        m.unitPos[i] = i == 0   ? static_cast<double>(p.x) / width
                       : i == 1 ? static_cast<double>(p.y) / height
                                : 0.5;
        FrameRecord &a = records[i];
        const double v = (a.minExtent + m.unitPos[i] * (a.maxExtent - a.minExtent)) * a.scale;
        a.rawPos += v - m.lastNative[i];
        m.lastNative[i] = v;
    }
    return 1;
}

// For tests that move the pointer: waits (bounded) until the watch has read it since the call.
bool MOUSE_WaitForFreshReading(double seconds) {
    return PF_ALL.channel && PF_ALL.channel->priv &&
           DriverState<MouseState>(*PF_ALL.channel).pointer.WaitForFreshReading(seconds);
}

int DCMouse() {
    auto dc = std::make_unique<DeviceChannel>();
    dc->initer = MouseInit;
    dc->parser = MouseParse;
    dc->reader = MOUSE_Read;
    dc->writer = MouseWrite;
    dc->native = MouseNative;
    dc->closer = MouseClose;
    dc->priv = std::make_unique<MouseState>();
    DCInstallChannel(std::move(dc));
    return 1;
}
