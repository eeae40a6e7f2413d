// Test support for the input devices (joystick, mouse): configuration lines sent to the server as
// the Setup handler sends them, a fresh server between cases, and a device opened through the
// public interface from a configuration written to a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

#include "client/zandrel.h"
#include "controls/framework/cntl_type.h"
#include "devices/device_channel.h"
#include "server/config_parse.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "server/server_lifecycle.h"
#include "servo/servo_iterate.h"
#include "tests/support/client_fixture.h"
#include "tests/support/setup_line.h"

namespace inputdev {

// One configuration line: the generic keys first, then the driver's parser once a device type is set.
inline int Line(const std::string &line) {
    return setupline::Run(line).ok;
}

inline void Lines(std::initializer_list<std::string> lines) {
    for (const std::string &l : lines) ASSERT_EQ(Line(l), 1) << l << ": " << PF_ALL.errorText;
}

inline void ClearError() {
    PF_ALL.errorNumber = 0;
    ClearServerError();
}

// Closes the device and puts the counts and the error record back as a fresh server has them.
inline void ResetServer() {
    EndServo();
    DCClose();
    RemoveCntlTypes();
    PF_ALL.channel.reset();
    PF_ALL.deviceType[0] = '\0';
    PF_ALL.axes.clear();
    PF_ALL.toggles.clear();
    PF_ALL.axisRecordCount = PF_ALL.numAxes = PF_ALL.numToggles = PF_ALL.numValuators = 0;
    ClearError();
}

// A device named "Device" served in-process from a configuration, opened and started.
class ClientDevice {
  public:
    ~ClientDevice() { Close(); }
    HAP_Status *Open(const std::string &config) {
        dir_ = clientfixture::TempDir();
        clientfixture::WriteFile(dir_ + "/device.cfg", config);
        return OpenFile(dir_ + "/device.cfg");
    }
    // The configuration file at path, named by a device file in a temporary folder.
    HAP_Status *OpenFile(const std::string &configPath) {
        if (dir_.empty()) dir_ = clientfixture::TempDir();
        clientfixture::WriteFile(dir_ + "/HAPTIC.DEV", "Device FunCall " + configPath + "\n");
        std::string path = dir_ + "/HAPTIC.DEV";
        std::vector<char> p(path.begin(), path.end());
        p.push_back('\0');
        HAP_Status *s = HAP_Open(&id_, "Device", p.data());
        if (s->iserror) return s;
        return HAP_StartServer(id_);
    }
    void Close() {
        if (id_) HAP_Close(&id_);
        if (!dir_.empty()) {
            std::remove((dir_ + "/device.cfg").c_str());
            std::remove((dir_ + "/HAPTIC.DEV").c_str());
            ::rmdir(dir_.c_str());
            dir_.clear();
        }
    }
    Haptic_ID *id() { return id_; }

  private:
    std::string dir_;
    Haptic_ID *id_ = nullptr;
};

// A shipped configuration file, from the repository root the build passes in.
inline std::string SourcePath(const std::string &relative) {
#ifdef ZANDREL_SOURCE_DIR
    return std::string(ZANDREL_SOURCE_DIR) + "/" + relative;
#else
    return relative;
#endif
}

// Ticks run on the servo's own thread: waits, a bounded number of times, for the condition.
template <class F> bool Eventually(F condition) {
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        usleep(5000);
    }
    return condition();
}

} // namespace inputdev
