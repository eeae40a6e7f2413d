// The server record PF_ALL: all state of the one device this process drives, with its axis and
// toggle records. Hosting programs include this header to reach the server directly.
#pragma once

#include <atomic>
#include <list>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "client/zandrel.h"

// The record holds the control tables and the channel but needs none of their declarations: code
// that works on them includes their own headers. The constructor and destructor are out of line.
struct CntlType;
struct CntlInstance;
struct DeviceChannel;
struct Transport;

// Packet buffers of the server: requests of up to 2000 bytes, replies built in 2000 bytes.
constexpr size_t kServerPacketMax = 2000;
// What the client accepts in one packet.
constexpr size_t kClientPacketMax = 1500;

// Slots of the position, velocity, acceleration and force histories, indexed by PF_ALL.cur/prev.
constexpr int kRingSlots = 5;

// Longest text the server error record holds: an error reply (9 bytes of frame around the text)
// must fit the client's 1500-byte receive limit.
constexpr uint32_t kServerErrorTextMax = 1500 - 9;

// The TIMER driver's default wait, awake, before each deadline (seconds); ZANDREL_TIMER_SPIN_US overrides.
constexpr double kDefaultTimerSpin = 0;

// Unit systems of a connection and of each control instance.
enum : uint16_t { kUnitsMetric = 0, kUnitsNormalized = 1, kUnitsNative = 2 };

// Home request modes of PF_ALL.homeMode.
enum : uint16_t { kHomeNone = 0, kHomeReset = 1, kHomeMaxExtent = 2, kHomeMinExtent = 3 };

// Bits of PF_ALL.limitEnable.
enum : uint16_t { kLimitThermal = 1, kLimitVelocity = 2, kLimitPosition = 4, kLimitAcceleration = 8 };

// One powered axis or valuator. Metric = native / scale; the tick works in metric units.
struct PF_Axis {
    double scale = 0;        // native position units per metric unit; 0 until configured
    double forceScale = 1.0; // metric force per native force unit
    double velFilter = 1.0;  // weight of the new velocity sample (1 = unfiltered)
    double accFilter = 1.0;
    double auxCoeff = 1.0;  // kept for controls that need a third coefficient
    double posFilter = 1.0; // weight of the new position sample; 0 or less disables filtering
    double home = 0;        // native units
    double forceOffset = 0;
    double maxForce = 0;
    double continuousForce = 0; // what the output drops to once the thermal budget is spent
    double maxExtent = 0;
    double minExtent = 0;
    double condenserRate = 0; // peak tracker decay per second; 0 disables the condenser
    double condenserPeak = 0;
    double posNative[kRingSlots] = {}; // relative to home, filtered
    double velNative[kRingSlots] = {};
    double accNative[kRingSlots] = {};
    double forceOut = 0; // native force for the device writer
    double rawPos = 0;   // stored by the device reader
    double pos = 0, vel = 0, acc = 0;
    double posNorm = 0, velNorm = 0, accNorm = 0;
    double posRing[kRingSlots] = {};
    double velRing[kRingSlots] = {};
    double accRing[kRingSlots] = {};
    double force[kRingSlots] = {};        // accumulated by the controls, metric
    double limitedForce[kRingSlots] = {}; // after offset and limits, metric
    double forceSave = 0;                 // scratch while a device-executed control runs
    double pdKp = 0, pdKv = 0;
    double heat = 0, heatMin = 0, heatMax = 0, heatGain = 0, heatLoss = 0;
    double velLimit = 0, velLimitGain = 0;
    double posLimitMin = 0, posLimitMax = 0, posLimitGain = 0, posLimitDamping = 0;
    double accLimit = 0, accLimitGain = 0;
    uint8_t limitsGiven = 0;
};

struct PF_Toggle {
    uint8_t state = 0; // 1 = on, stored by the device reader
    uint8_t pressed = 0;
    uint8_t released = 0;
    uint8_t previous = 0;
};

// A named table of sample values loaded by the client.
struct SampleTable {
    char name[20] = {}; // at most 19 characters
    uint16_t dim1 = 0, dim2 = 0;
    std::vector<float> values; // dim1 * dim2 of them
};

struct PF_Server {
    std::vector<PF_Axis> axes; // numAxes axis records, then numValuators valuator records
    std::vector<CntlType> registry;      // control types; a type's position is its type index
    std::vector<CntlInstance> instances; // slots; size() is the slot count
    std::vector<PF_Toggle> toggles;
    uint16_t axisRecordCount = 0;
    uint16_t numAxes = 0;
    uint16_t numToggles = 0;
    uint16_t numValuators = 0;
    uint16_t dmo = 0;
    char deviceType[20] = {};  // keyword of the installed driver; empty when none is open
    char servoDriver[20] = {}; // "TIMER", "THREAD", "COMM" or "CLIENT"
    uint16_t swapBytes = 0;    // the client's byte order differs from the server's
    uint16_t alignment = 1;    // of control data blocks
    uint32_t registryGeneration = 1; // raised whenever the registry is released

    // Server error record: messages since it was last emptied, innermost failure first.
    uint16_t errorFlag = 0;
    uint16_t errorNumber = 0;
    uint32_t errorLength = 0;
    char errorText[kServerErrorTextMax + 1] = {};

    std::atomic<uint16_t> servoRunning{0}; // read by the servo thread between ticks
    uint32_t tickCount = 0;
    uint16_t tickInProgress = 0;
    uint32_t overruns = 0;
    uint16_t deviceInitialized = 0;
    uint16_t registryPresent = 0;
    uint16_t unitSystem = kUnitsMetric;
    uint32_t homeMask = 0;
    uint16_t homeMode = kHomeNone;
    float version = 2.0f;
    uint16_t cur = 0, prev = 0;
    double times[kRingSlots] = {};
    double dt = 0;
    double timerPeriod = 1.0; // milliseconds
    double timerSpin = 0;     // seconds the TIMER driver spins before each deadline instead of sleeping
    int32_t threadPriority[2] = {0, -1}; // servo priority (0: normal scheduling), CPU (-1: none)
    double generic[20] = {};
    uint16_t limitEnable = 0;
    std::unique_ptr<DeviceChannel> channel;
    uint32_t channelGeneration = 0; // raised whenever the channel is replaced or released

    // Packet exchange.
    uint16_t errorRepliesOn = 0; // a pending error is reported in the reply
    uint8_t packetIn[kServerPacketMax] = {};
    uint16_t packetInCount = 0;
    uint8_t packetOut[kServerPacketMax] = {};
    uint16_t packetOutLength = 0;
    uint8_t acknowledgement[4] = {};
    Transport *serverTransport = nullptr;
    std::list<SampleTable> samples; // newest first
    std::atomic<double (*)()> timeCallback{nullptr};

    PF_Server();
    ~PF_Server();
};

extern "C" ZANDREL_EXPORT PF_Server PF_ALL;

// The axis and valuator records in use: the first axisRecordCount of the table, never more than it holds.
inline std::span<PF_Axis> AxisRecords() {
    size_t n = PF_ALL.axisRecordCount < PF_ALL.axes.size() ? PF_ALL.axisRecordCount : PF_ALL.axes.size();
    return {PF_ALL.axes.data(), n};
}

// The toggle records in use.
inline std::span<PF_Toggle> ToggleRecords() {
    size_t n = PF_ALL.numToggles < PF_ALL.toggles.size() ? PF_ALL.numToggles : PF_ALL.toggles.size();
    return {PF_ALL.toggles.data(), n};
}

// Sizes the axis and toggle tables to the configured counts; the axis table never shrinks.
int Alloc_TandA();
