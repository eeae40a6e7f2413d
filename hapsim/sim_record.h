// The record: one CSV row per force packet with the time, the motor force and position of every
// powered axis (metric), the buttons and the command the packet carried, and one row per event
// that changes the motors (watchdog stop, a fault from a control line, the command's end).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "hapsim/sim_physics.h"

class SimRecord {
  public:
    SimRecord() = default;
    SimRecord(const SimRecord &) = delete;
    SimRecord &operator=(const SimRecord &) = delete;
    ~SimRecord();

    // Creates the file (truncating it) and writes the header; false with *error.
    bool Open(const std::string &path, int axes, std::string *error);
    // One row; time in seconds since start, command "" or a word such as "packet-watchdog-on".
    // Runs per force packet: formats into the file's buffer, no allocation.
    void Row(double time, const SimPhysics &physics, const std::vector<uint8_t> &toggles,
             const char *command);
    // A row for an event that changes the motors or ends the run ("watchdog-stop", "command-exit 0"):
    // the forces and positions as they are after it.
    void Event(double time, const SimPhysics &physics, const std::vector<uint8_t> &toggles,
               const char *what) {
        Row(time, physics, toggles, what);
    }
    // Readers see complete rows after this.
    void Flush();

  private:
    FILE *file_ = nullptr;
};
