// hapsim's command line: hapsim [options] DEVICE [-- COMMAND [ARGS]].
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct SimOptions {
    std::string device;               // device name in the device file
    std::string devicesFile;          // --devices; empty: the library's lookup rule
    bool check = false;               // --check: report on DEVICE's configuration and exit
    bool old = false;                 // the older motion-controller protocol
    std::string link;                 // symlink to the pseudo-terminal
    std::string control;              // FIFO for control lines
    std::string record;               // CSV record, one row per force packet
    double fixedStepMs = 0;           // 0: wall-clock time between force packets
    double spring = 0;                // centring spring, metric force per metric unit
    double watchdogMs = 50;           // packet watchdog time-out once the host enables it
    std::string sensorPort;           // "COMn" of a simulated force/torque sensor
    std::string evdevName;            // the name an emulated event device reports
    bool evdevInputOnly = false;      // an emulated event device without force feedback
    std::vector<std::string> command; // the command to run, empty for none
};

enum class OptionsResult { kRun, kHelp, kRefused };

// Refusals are explained on stderr, one line, before returning kRefused; kHelp is returned after
// --help or --version printed what they print.
OptionsResult ParseOptions(int argc, char **argv, SimOptions *out);
void PrintUsage(FILE *to);
