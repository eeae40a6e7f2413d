// Test support: a device file and a configuration for a dummy device written to a fresh temporary
// folder, opened through the public interface in-process ("FunCall") or over TCP.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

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

inline std::string TempDir() {
    char pattern[] = "/tmp/zandrel-test-XXXXXX";
    const char *d = mkdtemp(pattern);
    return d ? d : "/tmp";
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

} // namespace clientfixture
