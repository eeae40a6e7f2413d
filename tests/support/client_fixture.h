// Test support: a device file and a configuration for a dummy device written to a fresh temporary
// folder, opened through the public interface in-process ("FunCall") or over TCP.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "client/zandrel.h"

namespace clientfixture {

// Three axes (scale 1000, extents -1 .. 1, max force 2), one valuator, ten toggles, on the servo
// driver given. A configuration file counts its records from 1 (the client sends it as version 1.0).
inline std::string DummyConfig(const char *servo) {
    return std::string("! a dummy device for the tests\n"
                       "NumPAxes: 3\n"
                       "NumToggles: 10\n"
                       "NumNPAxes: 1\n"
                       "DeviceType: Dummy\n"
                       "Servo: ") +
           servo +
           "\n"
           "Axis1: 1000, -1, 1, 1, 0, 2, 2\n"
           "Axis2: 1000, -1, 1, 1, 0, 2, 2\n"
           "Axis3: 1000, -1, 1, 1, 0, 2, 2\n"
           "Axis4: 1000, -1, 1\n";
}

// The folders TempDir made; each goes, with everything in it, when the process ends (each test
// runs in a process of its own), also after a failed assertion.
class TempDirs {
  public:
    ~TempDirs() {
        std::error_code ignored;
        for (const std::string &d : made_) std::filesystem::remove_all(d, ignored);
    }
    void Add(const std::string &d) { made_.push_back(d); }

  private:
    std::vector<std::string> made_;
};
inline TempDirs tempDirs;

// A fresh folder under the system's temporary folder, removed when the process ends.
inline std::string TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zandrel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return "";
    tempDirs.Add(pattern);
    return pattern;
}

inline void WriteFile(const std::string &path, const std::string &text) {
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// Writes HAPTIC.DEV with the entry "Dummy" (in-process) and, when port > 0, "DummyTcp" over TCP on
// loopback, both using dummy.cfg. Returns the device file's path.
inline std::string WriteDeviceFile(const std::string &dir, const char *servo, int port = 0) {
    WriteFile(dir + "/dummy.cfg", DummyConfig(servo));
    std::string dev = "! name, communication type, configuration file, host, port\n";
    dev += "Dummy FunCall " + dir + "/dummy.cfg\n";
    if (port > 0) dev += "DummyTcp Socket " + dir + "/dummy.cfg 127.0.0.1 " + std::to_string(port) + "\n";
    WriteFile(dir + "/HAPTIC.DEV", dev);
    return dir + "/HAPTIC.DEV";
}

// The in-process dummy device on the servo driver given, opened from a fresh folder's device file
// and started; NULL when either step fails.
inline Haptic_ID *OpenStartedDummy(const char *servo) {
    std::string dev = WriteDeviceFile(TempDir(), servo);
    Haptic_ID *id = nullptr;
    HAP_Open(&id, "Dummy", dev.data()); // HAP_Open may edit the path in place
    if (id && HAP_StartServer(id)->iserror) HAP_Close(&id);
    return id;
}

// Leaves what a server start keeps on the server: a 2 x 2 sample table, the NATIVE unit system
// and the servo pinned to CPU 0 at normal scheduling. True when every call succeeded.
inline bool LeaveServerSettings(Haptic_ID *id, const char *table) {
    const float values[4] = {1, 2, 3, 4};
    return !HAP_LoadSample(id, table, values, 2, 2)->iserror && !HAP_SetUnits(id, HAP_NATIVE)->iserror &&
           !HAP_SetupLine(id, "ThreadPriority", "0 0")->iserror;
}

// The connection's unit system and the server's thread priorities, as "units: U, priorities: P Q".
inline std::string ServerSettings(Haptic_ID *id) {
    unsigned char units = 9;
    char priority[1000] = "?";
    HAP_GetUnits(id, &units);
    HAP_GetSetupData(id, "ThreadPriority", priority);
    return "units: " + std::to_string(units) + ", priorities: " + priority;
}

} // namespace clientfixture
