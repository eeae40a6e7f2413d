// The simulated six-axis force/torque sensor on a pseudo-terminal of its own (--sensor COMn): a
// text dialogue of echoed commands, then a stream of 14-byte binary records until the host sends
// a carriage return. It runs on a thread of its own beside the device's loop.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hapsim/sim_device.h"
#include "hapsim/sim_pty.h"

class SimSensor {
  public:
    // Counts the sensor reports per metric force unit of a push on the stick's axes 0 and 1 (as
    // ft1 and ft2), added to the values set with "sensor".
    static constexpr double kCountsPerForce = 1000;
    // One record every this many seconds, about what 9600 baud carries.
    static constexpr double kRecordPeriod = 0.015;

    SimSensor() : out_(faults_) {}

    // Bytes the host wrote; the answers go into Out().
    void Receive(const uint8_t *bytes, size_t count, double now);
    // When the next record is due, or kNever while not streaming.
    double NextDeadline() const { return streaming_ ? nextRecord_ : kNever; }
    // Records due by now go into Out().
    void Expire(double now);
    void HostClosed();

    // "sensor FX FY FZ TX TY TZ" and "sensor-fault short|checksum" are the sensor's (true; a
    // malformed one logs why). "push AXIS FORCE" is watched for the hand model but left to the
    // device (false), as is every other line.
    bool Control(const char *line);

    ReplySink &Out() { return out_; }

  private:
    void Line(double now);
    void Answer(const char *text, size_t n);
    void SendRecord();

    SimFaults faults_; // the sensor's own: the stick's drop and corrupt do not reach it
    ReplySink out_;
    char line_[64] = {};
    size_t lineLength_ = 0;
    bool lineOverflow_ = false;
    bool streaming_ = false;
    double nextRecord_ = 0;
    double values_[6] = {};
    double hand_[2] = {};
    bool shortAnswer_ = false; // cut the next answer by its last byte
    bool badRecord_ = false;   // the next record's check byte is wrong
};

// The sensor with its pseudo-terminal and thread.
class SimSensorLine {
  public:
    SimSensorLine() = default;
    SimSensorLine(const SimSensorLine &) = delete;
    SimSensorLine &operator=(const SimSensorLine &) = delete;
    ~SimSensorLine();

    // Opens the pseudo-terminal and starts the thread; false with *error.
    bool Start(std::string *error);
    const std::string &Path() const { return pty_.Path(); }
    // A control line, from the device's loop; true when the line was the sensor's alone.
    bool Control(const char *line);

  private:
    void Run();

    SimPty pty_;
    SimSensor sensor_; // under mutex_
    std::mutex mutex_;
    int wake_[2] = {-1, -1};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
