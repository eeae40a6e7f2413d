// The simulated device's description: its device-file entry and what its configuration file says
// about counts, axis records and controllers. Protocol modules read their own keys from `lines`.
#pragma once

#include <string>
#include <vector>

// One axis record (powered axes first, then valuators), in the fields of an "Axis" line.
struct SimAxisRecord {
    double scale = 1;     // native counts per metric unit
    double minExtent = 0; // travel, metric
    double maxExtent = 0;
    double forceScale = 1; // metric force per native force count
    double forceOffset = 0;
    double maxForce = 0; // metric
    double continuousForce = 0;
};

// One motion controller from an "IMC" line and its "IMode", "Mode" and "Nub" lines.
struct SimController {
    std::string port; // "COM1"
    long baud = 0;
    int axes = 0, toggles = 0, valuators = 0;
    int imode = 0, mode = 0;
    bool nub = false;
};

struct SimConfigLine {
    std::string key;
    std::vector<std::string> values;
};

struct SimConfig {
    std::string deviceName;
    std::string configPath; // as found
    std::string deviceType; // "DeviceType" value: selects the protocol
    int numPAxes = 0, numToggles = 0, numNPAxes = 0;
    std::vector<SimAxisRecord> records; // numPAxes + numNPAxes
    std::vector<SimController> controllers;
    std::vector<SimConfigLine> lines; // every line with a key, in file order
};

// Finds the device's line in the device file, then reads its configuration file. A configuration
// file named in the device file is looked for as written, then beside the device file, then in the
// device file's parent folder (the shipped device file names its files from the repository root).
// On failure *error says why.
bool LoadSimConfig(const std::string &devicesFile, const std::string &device, SimConfig *out,
                   std::string *error);

// The configuration file of the device's line in the device file, found as LoadSimConfig finds it.
bool FindSimConfigFile(const std::string &devicesFile, const std::string &device, std::string *path,
                       std::string *error);

// n of a port name "COMn" (1 .. 99), 0 for any other name.
int PortNumber(const std::string &port);
