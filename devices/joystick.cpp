// The joystick device: a Linux joystick read into axis positions and toggles, without force output.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "devices/js_input.h"
#include "servo/line_tokens.h"
#include "servo/server_error.h"

namespace {

// The kernel reports -32767 ... 32767; positions are offset into 0 ... 65535, the unsigned range
// the joystick reads have elsewhere, so configured scales and homes keep their meaning.
constexpr double kPositionOffset = 32768;

// A joystick that cannot be opened.
constexpr uint16_t kJoyOpenFailed = 8010;

struct JoyState : DeviceFdPrivate {
    uint16_t stick = 0; // 1 the first joystick, 2 the second; 0 until a "JoyStick" line (the first)
    JsState input;
};

int DeviceIndex(uint16_t stick) {
    return stick == 2 ? 1 : 0;
}

// Opens the joystick `stick` names into j, replacing a descriptor it held, which stays when the
// open fails. Records why, under the caller's name.
int OpenStick(JoyState &j, uint16_t stick, const char *caller) {
    const std::string path = JsDevicePath(DeviceIndex(stick));
    const int fd = JsOpen(path.c_str());
    if (fd < 0) {
        RecordServerError(kJoyOpenFailed, "%s(cannot open %s: %s)", caller, path.c_str(),
                          std::strerror(errno));
        return 0;
    }
    if (j.fd > 0) ::close(j.fd);
    j.fd = fd;
    j.input = JsState{};
    JsDrain(j.fd, j.input); // the start-up events give the state before the first tick
    return 1;
}

int JoyInit(DeviceChannel &dc) {
    JoyState &j = DriverState<JoyState>(dc);
    return OpenStick(j, j.stick, "JOY_Init");
}

// "JoyStick" ONE/1 or TWO/2; other keys belong to someone else. A bad value fails the line without a
// message of its own: the Setup handler reports the line.
int JoyParse(DeviceChannel &dc, const LineTokens &line, ConfigReply &) {
    if (!line.key || std::strcmp(line.key, "JoyStick") != 0) return 1;
    if (line.count == 0) return 0;
    const char *v = line.values[0];
    uint16_t stick;
    if (std::strcmp(v, "1") == 0 || std::strcmp(v, "ONE") == 0)
        stick = 1;
    else if (std::strcmp(v, "2") == 0 || std::strcmp(v, "TWO") == 0)
        stick = 2;
    else
        return 0;
    JoyState &j = DriverState<JoyState>(dc);
    // An open device switches at once, so the servo never reads the stick the line turned away from.
    if (j.fd > 0 && DeviceIndex(stick) != DeviceIndex(j.stick) && !OpenStick(j, stick, "JOY_Parse")) return 0;
    j.stick = stick;
    return 1;
}

// Runs in the servo tick: no allocation, no blocking. Up to three records and three toggles take the
// basic read (X, Y, Z and four buttons), more take the extended one (six axes, 32 buttons). A read
// error keeps the last state.
int JoyRead(DeviceChannel &dc, DeviceFrame &frame) {
    JoyState &j = DriverState<JoyState>(dc);
    if (j.fd > 0) JsDrain(j.fd, j.input);
    const bool basic = frame.axisRecordCount <= 3 && frame.numToggles <= 3;
    const size_t axes = basic ? 3 : kJsAxes;
    const size_t buttons = basic ? 4 : kJsButtons;
    std::span<FrameRecord> records = frame.Records();
    for (size_t i = 0; i < records.size() && i < axes; ++i)
        records[i].rawPos = j.input.axis[i] + kPositionOffset;
    for (size_t i = 0; i < frame.toggles.size() && i < buttons; ++i)
        frame.toggles[i] = (j.input.buttons >> i) & 1u;
    return 1;
}

// No motors: the forces go nowhere.
int JoyWrite(DeviceChannel &, const DeviceFrame &) {
    return 1;
}

// The server runs every control itself.
uint16_t JoyNative(DeviceChannel &, uint16_t, uint16_t) {
    return 1;
}

int JoyClose(DeviceChannel &) {
    return 1; // the private block closes the device when the channel is released
}

} // namespace

int DCJoy() {
    auto dc = std::make_unique<DeviceChannel>();
    dc->initer = JoyInit;
    dc->parser = JoyParse;
    dc->reader = JoyRead;
    dc->writer = JoyWrite;
    dc->native = JoyNative;
    dc->closer = JoyClose;
    dc->priv = std::make_unique<JoyState>();
    DCInstallChannel(std::move(dc));
    return 1;
}
