// A device that cannot be opened says which file it tried and the system's reason, for every
// driver that opens one: the motion controller and IForce on a serial port, the joystick, the mouse.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/devices/input_device_support.h"

namespace {

TEST(OpenErrors, NameThePathAndTheReason) {
    const std::string missing = "/dev/zandrel-no-such-port";
    const struct {
        const char *config, *variable;
        std::string value, message;
    } cases[] = {
        {"zandrel_joystick3.cfg", "ZANDREL_COM1", missing,
         "(LLC_SerialConnect(" + missing + ": No such file or directory))"},
        {"chforcefx.cfg", "ZANDREL_COM1", missing,
         "IForce_Init(LLC_SerialConnect(" + missing + ": No such file or directory))"},
        {"joystick.cfg", "ZANDREL_JS0", missing, "(cannot open " + missing + ": No such file or directory)"},
        {"mouse.cfg", "DISPLAY", ":9797", "MOUSE_Init(no X display: cannot open DISPLAY ':9797')"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.config);
        setenv(c.variable, c.value.c_str(), 1);
        inputdev::ClientDevice device;
        HAP_Status *s = device.OpenFile(std::string(ZANDREL_SOURCE_DIR) + "/config/" + c.config);
        EXPECT_EQ(s->iserror, 1);
        EXPECT_NE(std::string(s->description).find(c.message), std::string::npos) << s->description;
        device.Close();
        unsetenv(c.variable);
    }
}

} // namespace
