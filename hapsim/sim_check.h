// hapsim --check: lists what the library's server would ignore, cut or refuse in a device's
// configuration file, with file and line.
#pragma once

#include <string>

// Prints one line per finding and a summary on stdout; 0 only for a clean file, 1 otherwise
// (a device or file not found included, said on stderr).
int CheckConfiguration(const std::string &devicesFile, const std::string &device);
