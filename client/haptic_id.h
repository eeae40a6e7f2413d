// The client's records: the connection (Haptic_ID), its control records and its device description.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client/zandrel.h"
#include "effects/meta.h"

struct Transport;

// Packet sizes the client sends and receives.
constexpr size_t kClientBufferSize = 1500;
constexpr size_t kPeekBatchItems = 30;
constexpr size_t kTraceLineSize = 100;
constexpr size_t kTraceGrowth = 100;

// Communication types of a device file line.
enum : uint16_t { kCommSocket = 0, kCommSerial = 1, kCommNamedPipe = 2, kCommFunCall = 4 };

// One control instance the connection created; the application's handle points at it.
struct ClientControl {
    uint16_t serverHandle = 0;
    char typeCode[20] = {};
    uint16_t elementCount = 0;
    std::string format; // one kind letter per element
    std::string names;  // comma-separated element names
    std::vector<std::string> elementNames;
    std::vector<uint16_t> stemLengths; // per element: its name's length without the trailing digits
    // The name last looked up and the element it found: a program reads the same names tick after tick.
    mutable std::string lastName;
    mutable int lastIndex = -1;
    std::vector<uint16_t> runBytes;  // per element: bytes of the run from it to the end of its group
    std::vector<uint16_t> runLength; // per element: elements from it to the end of its group
    // In-process connections: the server instance and the registry it belongs to, so the direct
    // path reaches the data block only while that instance still exists.
    uint32_t serverGeneration = 0;
};

struct DeviceDesc {
    char deviceType[30] = {};
    uint16_t totalAxes = 0; // numPAxes + numNPAxes
    uint16_t numPAxes = 0;
    uint16_t numToggles = 0;
    uint16_t numNPAxes = 0;
    std::vector<std::array<float, 7>> axes; // scale, min, max, force scale, offset, max force, continuous
    char servo[30] = {};
};

struct PeekItem {
    uint16_t serverHandle, first, byteLength, count;
};

struct Haptic_ID {
    uint16_t commType = 0;
    uint8_t isOpen = 0;
    uint8_t serverStarted = 0;
    DeviceDesc deviceDesc;
    HAP_DeviceInfo deviceInfo{};
    std::vector<float> axisMin, axisMax, axisMaxForce; // behind deviceInfo's pointers
    HAP_Handle posCntl = nullptr, velCntl = nullptr, accCntl = nullptr, forceCntl = nullptr, toggleCntl = nullptr,
               valuatorCntl = nullptr, timeCntl = nullptr;
    HAP_TimeStats timeStats{};
    Transport *transport = nullptr;
    std::list<std::unique_ptr<ClientControl>> controls; // newest first
    uint8_t units = 0;
    uint8_t recvBuf[kClientBufferSize] = {};
    PeekItem peekBatch[kPeekBatchItems] = {};
    uint16_t peekCount = 0, peekNext = 0, peekOffset = 0;
    bool peekReplyTaken = false; // the batch's reply is in recvBuf, its items being handed out
    uint8_t pokeBatch[kClientBufferSize] = {};
    uint16_t pokeBytes = 0, pokeCount = 0;
    uint16_t pending = 0, recvCount = 0, expectedLen = 0;
    int replyTimeoutMs = 0; // socket connections: the longest wait for a whole reply
    bool broken = false;    // a reply timed out: the server's state is unknown, no request goes out
    uint8_t sendBuf[kClientBufferSize] = {};
    char setupName[100] = {};
    char setupValue[1000] = {};
    HAP_Status *status = nullptr;    // the transport's status record once there is a transport
    HAP_Status ownStatus{};          // the connection's record until then
    uint16_t traceOn = 0;
    size_t traceCount = 0;     // counts on past 65 535: no line is ever dropped
    bool traceStopped = false; // growing the store failed: tracing stopped, HAP_PrintTrace says so
    std::vector<std::array<char, kTraceLineSize>> traceStrings; // grows by kTraceGrowth slots
    char traceLine[kTraceLineSize] = {};
    char configFile[52] = {};
    // Sample-handle arrays handed out by FFE_Buffet; released with the connection or FFE_FreeSampleHandles.
    std::list<std::vector<HAP_Handle>> sampleHandleArrays; // never resized: the application holds .data()
    std::list<std::unique_ptr<HAP_Meta>> metas; // composite effects, until FFE_MetaRemove or HAP_Close
};
