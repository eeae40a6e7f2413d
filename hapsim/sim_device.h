// The simulated device and the extension point for its protocols.
//
// A device protocol (motion controller, older motion controller, and others to come) is a class
// derived from SimProtocol in a file of its own. It receives the bytes the host writes on its
// pseudo-terminal, keeps whatever framing state it needs, and answers through the ReplySink; the
// mechanics, buttons, valuators and fault settings it reads and moves live in the shared SimDevice.
// To add a device: implement SimProtocol, write a factory with the SimProtocolFactory signature,
// and add one row per "DeviceType" keyword to the table in sim_protocols.cpp. The event loop
// (sim_loop.cpp) is the only caller of a protocol's operations.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "hapsim/sim_config.h"
#include "hapsim/sim_options.h"
#include "hapsim/sim_physics.h"

constexpr double kNever = std::numeric_limits<double>::infinity();

// Faults the control channel asks for; the ReplySink and the protocols act on them.
struct SimFaults {
    int dropReplies = 0;    // replies still to drop
    int corruptReplies = 0; // replies still to corrupt
    int corruptByte = 0;    // which byte of a corrupted reply (cut to its length)
    double silentUntil = 0; // monotonic seconds; kNever for good
    double stallUntil = 0;  // no byte of the host is read before then: its line fills up
    bool answerReconnect = true;
    bool unplugged = false; // an event device pulled out: its file answers ENODEV from now on
    int overflows = 0;      // event queues to overflow (their events lost, SYN_DROPPED queued)
};

class SimRecord;
class SimSensorLine;

// What the host can feel and read, shared by protocols, the control channel and the record.
struct SimDevice {
    SimConfig config;
    SimOptions options;
    SimPhysics physics;            // powered axes, metric
    std::vector<double> valuators; // metric, records numPAxes ... on
    std::vector<uint8_t> toggles;  // 1 pressed
    SimFaults faults;
    SimRecord *record = nullptr;     // nullptr without --record
    SimSensorLine *sensor = nullptr; // the force/torque sensor of --sensor, or nullptr
    std::string port = "COM1";       // the port name the host opens ("COMn"), set by the factory
    double startTime = 0;            // monotonic seconds at start

    // Native counts of valuator k, rounded.
    long ValuatorCounts(int k) const;
};

// Replies of one pass of the event loop, written to the host in one write. Protocols hand each
// complete reply to Reply(), which applies the drop and corrupt faults; Raw() bytes (echoes of
// line noise) are not replies and are never dropped or corrupted.
class ReplySink {
  public:
    static constexpr size_t kCapacity = 8192;
    explicit ReplySink(SimFaults &faults) : faults_(faults) {}
    void Reply(const uint8_t *bytes, size_t count);
    void Raw(const uint8_t *bytes, size_t count);
    const uint8_t *Data() const { return buffer_; }
    size_t Size() const { return size_; }
    void Clear() { size_ = 0; }
    // Replies that found no room: the host reads slower than it writes, as a real line would lose them.
    size_t Overflowed() const { return overflowed_; }

  private:
    SimFaults &faults_;
    uint8_t buffer_[kCapacity];
    size_t size_ = 0;
    size_t overflowed_ = 0;
};

class SimProtocol {
  public:
    virtual ~SimProtocol() = default;
    // Bytes the host wrote, at monotonic time now (seconds). Runs in the reply path: no
    // allocation, no logging per packet.
    virtual void Receive(const uint8_t *bytes, size_t count, double now, ReplySink &out) = 0;
    // The monotonic time at which Expire wants to run (a watchdog), or kNever.
    virtual double NextDeadline() const { return kNever; }
    virtual void Expire(double /*now*/) {}
    // The host closed the line (all its descriptors of the pseudo-terminal).
    virtual void HostClosed() {}
};

// Builds the protocol for a device; nullptr with *error when the configuration does not fit it. The
// factory also settles the device's counts in device.config (numPAxes, numToggles, numNPAxes,
// records) and device.port; the caller sizes the mechanics, valuators and toggles after it.
using SimProtocolFactory = std::unique_ptr<SimProtocol> (*)(SimDevice &device, std::string *error);

// The protocol for the configuration's "DeviceType" (and --old); nullptr with *error for a device
// type hapsim does not simulate.
std::unique_ptr<SimProtocol> MakeSimProtocol(SimDevice &device, std::string *error);

double MonotonicSeconds();
