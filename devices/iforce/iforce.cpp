// The IForce driver: a two-axis stick with sixteen buttons on a serial line speaking '+'-framed
// packets. Start-up runs a fixed dialogue and sets the device reporting its position once per
// servo period; each tick takes the newest report and sends one forces frame.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "devices/iforce/iforce_protocol.h"
#include "devices/serial_line.h"
#include "servo/config_reply.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace {

using namespace iforce;

constexpr int kRingSize = 200;       // the start-up ring
constexpr int kStartupReadMax = 100; // one start-up read
constexpr int kBufferSize = 1000;    // the whole buffer: the reader's linear buffer
constexpr int kPacketPasses = 100;
constexpr size_t kPortNameMax = 9;
constexpr size_t kBaudTextMax = 15;
// The records the reader and writer use.
constexpr size_t kAxesUsed = 2;
constexpr size_t kTogglesUsed = 16;

struct IForceState : DeviceFdPrivate { // fd is the serial handle; 0 until the port is opened
    char baudText[kBaudTextMax + 1] = {};
    char portName[kPortNameMax + 1] = {};
    int16_t ringWrite = 0;
    int16_t ringRead = 0;
    int16_t ringCount = 0;
    uint8_t ring[kBufferSize] = {};
    bool Open() const { return fd > 0; }
};

// The operations are reached only through the channel DCIForce built, so its block is ours.
IForceState *State(DeviceChannel &dc) {
    return dc.priv ? &DriverState<IForceState>(dc) : nullptr;
}

int WriteCommand(IForceState &s, uint8_t command) {
    uint8_t frame[kFrameOverhead];
    BuildFrame(frame, command, nullptr, 0);
    return LLC_SerialWrite(s.fd, frame, sizeof frame);
}

int WriteForces(IForceState &s, double f0, double f1) {
    const uint8_t forces[2] = {Low8(f0), Low8(f1)};
    uint8_t frame[kFrameOverhead + 2];
    BuildFrame(frame, kForces, forces, 2);
    return LLC_SerialWrite(s.fd, frame, sizeof frame);
}

void Consume(IForceState &s, int n) {
    s.ringRead = static_cast<int16_t>((s.ringRead + n) % kRingSize);
    s.ringCount = static_cast<int16_t>(s.ringCount - n);
}

// One read into the ring. It asks for no more than the ring has room for, so a backlog of more
// than a read's worth never overwrites bytes not yet looked at.
void ReadIntoRing(IForceState &s) {
    const int room = std::min(kStartupReadMax, kRingSize - s.ringCount);
    if (room <= 0) return;
    const int k = LLC_SerialReadSome(s.fd, s.ring + s.ringWrite, static_cast<uint16_t>(room));
    if (k <= 0) {
        PF_Sleep(0.010);
        return;
    }
    const int end = s.ringWrite + k; // at most kRingSize - 1 + kStartupReadMax, inside the buffer
    if (end > kRingSize) std::memmove(s.ring, s.ring + kRingSize, static_cast<size_t>(end - kRingSize));
    s.ringWrite = static_cast<int16_t>(end % kRingSize);
    s.ringCount = static_cast<int16_t>(s.ringCount + k);
}

// Waits for a frame of the given type during start-up; frames of other types and bytes that
// start no valid frame are dropped on the way.
int get_next_packet(IForceState &s, uint8_t type, uint8_t (&out)[kMaxFrame]) {
    for (int pass = 0; pass < kPacketPasses; ++pass) {
        while (s.ringCount > 1 && s.ring[s.ringRead] != kFrameStart) Consume(s, 1);
        if (s.ringCount == 0) s.ringRead = s.ringWrite = 0;
        bool read = true;
        if (s.ringCount >= 3) {
            const int n = s.ring[(s.ringRead + 2) % kRingSize] + static_cast<int>(kFrameOverhead);
            if (n > static_cast<int>(kMaxFrame)) {
                Consume(s, 1);
            } else if (n <= s.ringCount) {
                for (int i = 0; i < n; ++i) out[i] = s.ring[(s.ringRead + i) % kRingSize];
                if (CheckByte(out, static_cast<size_t>(n - 1)) != out[n - 1]) {
                    Consume(s, 1);
                } else {
                    Consume(s, n);
                    if (out[1] == type) return 1;
                    read = false;
                }
            }
        }
        if (read) ReadIntoRing(s);
    }
    RecordServerError(5000, "get_next_packet(read failed)");
    return 0;
}

// Runs in the servo tick: no allocation, no blocking (the read time-out is 0).
int find_position_packet(IForceState &s, uint8_t (&out)[kPositionFrame]) {
    int n = LLC_SerialReadSome(s.fd, s.ring, kBufferSize);
    if (n < 0) return 0;
    if (n < static_cast<int>(kPositionFrame)) {
        const int more = LLC_SerialRead(s.fd, s.ring + n, static_cast<uint16_t>(kPositionFrame - n));
        if (more < 0) return 0;
        n += more;
        if (n < static_cast<int>(kPositionFrame)) return 0;
    }
    for (int i = n - static_cast<int>(kPositionFrame); i >= 0; --i) {
        const uint8_t *f = s.ring + i;
        if (f[0] == kFrameStart && f[1] == kPosition &&
            CheckByte(f, kPositionFrame - 1) == f[kPositionFrame - 1]) {
            std::memcpy(out, f, kPositionFrame);
            return 1;
        }
    }
    return 0;
}

int IForce_Parse(DeviceChannel &dc, const LineTokens &l, ConfigReply &reply) {
    IForceState *s = State(dc);
    if (!s) return 1;
    if (!l.key || std::strcmp(l.key, "IFORCE") != 0) return 1;
    if (l.IsQuery()) {
        char answer[64];
        std::snprintf(answer, sizeof answer, "%s  %s %s", l.key, s->portName, s->baudText);
        reply.Put(answer);
        return 1;
    }
    // Longer values would not fit the fields: the line is refused whole rather than cut.
    if (std::strlen(l.values[0]) > kPortNameMax) {
        RecordServerError(5003, "IForce_Parse(IForce port name longer than %zu characters)", kPortNameMax);
        return 0;
    }
    if (LLC_SerialRemoteRefuses(l.values[0])) {
        RecordServerError(
            5005,
            "IForce_Parse(port %.40s is not open to remote clients; the host allows it with --allow-port)",
            l.values[0]);
        return 0;
    }
    if (l.count >= 2 && std::strlen(l.values[1]) > kBaudTextMax) {
        RecordServerError(5004, "IForce_Parse(IForce baud longer than %zu characters)", kBaudTextMax);
        return 0;
    }
    std::snprintf(s->portName, sizeof s->portName, "%s", l.values[0]);
    if (l.count < 2) {
        RecordServerError(5001, "IForce_Parse(No IForce baud)");
        return 0;
    }
    std::snprintf(s->baudText, sizeof s->baudText, "%s", l.values[1]);
    return 1;
}

struct DialogueStep {
    uint8_t command;
    int reply; // the awaited frame type, -1 for none
    const char *writeFailure;
    uint16_t writeNumber;
    const char *replyFailure;
};

const DialogueStep kDialogue[] = {
    {kReset, kReset, "IForce_Init(LLC_SerialWrite 1 failed)", 5012, "IForce_Init(READ_pkt 1 failed)"},
    {kHello, kHelloReply, "IForce_Close(LLC_SerialWrite 1 failed)", 5014, "IForce_Init(READ_pkt 0 failed)"},
    {kReset, kReset, "IForce_Init(LLC_SerialWrite 1 failed)", 5016, "IForce_Init(READ_pkt 1 failed)"},
    {kHello, -1, "IForce_Close(LLC_SerialWrite 1 failed)", 5018, nullptr},
    {kVersion, kVersion, "IForce_Init(LLC_SerialWrite 1.0 failed)", 5025, "IForce_Init(READ_pkt 3.1 failed)"},
    {kDescribe, kDescribe, "IForce_Init(LLC_SerialWrite 1.1 failed)", 5027,
     "IForce_Init(READ_pkt 3.2 failed)"},
    {kName, kName, "IForce_Init(LLC_SerialWrite 1.2 failed)", 5029, "IForce_Init(READ_pkt 3.3 failed)"},
    {kModel, kModel, "IForce_Init(LLC_SerialWrite 1 failed)", 5031, "IForce_Init(READ_pkt 3.4 failed)"},
    {kAxes, kAxes, "IForce_Init(LLC_SerialWrite 1 failed)", 5033, "IForce_Init(READ_pkt 3 failed)"},
    {kParameters, kParameters, "IForce_Init(LLC_SerialWrite 1 failed)", 5035,
     "IForce_Init(READ_pkt 3 failed)"},
};

int IForce_Init(DeviceChannel &dc) {
    IForceState *s = State(dc);
    if (!s) return 0;
    // The reader and writer use records 0 and 1 and toggles 0 .. 15 every tick.
    const int records = PF_ALL.numAxes + PF_ALL.numValuators;
    if (records < static_cast<int>(kAxesUsed) || PF_ALL.numToggles < kTogglesUsed) {
        RecordServerError(5043, "IForce_Init(needs %zu axis records and %zu toggles, has %d and %d)",
                          kAxesUsed, kTogglesUsed, records, PF_ALL.numToggles);
        return 0;
    }
    s->fd = LLC_SerialConnect(s->portName, s->baudText, "NONE", "8", "1");
    if (s->fd < 0) {
        s->fd = 0;
        RecordServerError(5010, "IForce_Init(LLC_SerialConnect(%s))", LLC_SerialConnectFailure());
        return 0;
    }
    LLC_SerialSetBlocking(s->fd, 0);
    if (LLC_SerialSetDTR(s->fd, 1) < 0) {
        s->fd = 0; // refused: the serial line closed the handle
        RecordServerError(5011, "IForce_Init(LLC_SerialSetDTR 1 failed)");
        return 0;
    }
    s->ringRead = s->ringWrite = s->ringCount = 0;
    uint8_t reply[kMaxFrame];
    for (const DialogueStep &step : kDialogue) {
        if (WriteCommand(*s, step.command) < 0) {
            RecordServerError(step.writeNumber, "%s", step.writeFailure);
            return 0;
        }
        if (step.reply >= 0 && !get_next_packet(*s, static_cast<uint8_t>(step.reply), reply)) {
            RecordServerError(0, "%s", step.replyFailure);
            return 0;
        }
    }
    PF_Sleep(0.5);
    if (WriteCommand(*s, kArm) < 0) {
        RecordServerError(5041, "IForce_Init(LLC_SerialWrite 1 failed)");
        return 0;
    }
    const uint8_t period = Low8(PF_ALL.timerPeriod);
    uint8_t frame[kFrameOverhead + 1];
    BuildFrame(frame, kReportPeriod, &period, 1);
    if (LLC_SerialWrite(s->fd, frame, sizeof frame) < 0) {
        RecordServerError(5042, "IForce_Init(enable pos reporting failed)");
        return 0;
    }
    PF_Sleep(0.1);
    s->ringRead = s->ringWrite = s->ringCount = 0; // what is left of the dialogue is dropped
    return 1;
}

// Runs in the servo tick: no allocation, no blocking. A lost, late or damaged report keeps the
// previous positions and buttons, so the reader never fails.
int IForce_Read(DeviceChannel &dc, DeviceFrame &frame) {
    IForceState *s = State(dc);
    if (!s || !s->Open()) return 1;
    uint8_t report[kPositionFrame];
    if (!find_position_packet(*s, report)) return 1;
    std::span<FrameRecord> axes = frame.Records();
    const size_t nAxes = std::min(kAxesUsed, axes.size());
    for (size_t i = 0; i < nAxes; ++i) axes[i].rawPos = report[3 + i];
    const unsigned buttons = report[5] | report[6] << 8;
    for (size_t i = 0; i < kTogglesUsed; ++i) frame.SetToggle(i, static_cast<uint8_t>(buttons >> i & 1));
    return 1;
}

// Runs in the servo tick: no allocation; blocks only while the line takes no bytes (a second at most,
// then the zero-force frame is tried once more).
int IForce_Write(DeviceChannel &dc, const DeviceFrame &frame) {
    IForceState *s = State(dc);
    if (!s || !s->Open()) return 1;
    if (WriteForces(*s, frame.ForceOut(0), frame.ForceOut(1)) < 0) {
        RecordServerError(5002, "IForce_Write(LLC_SerialWrite failed)");
        // A stalled line had its queue discarded, perhaps in the middle of a frame: bytes that
        // start no frame end whatever frame the stick had begun, so the zero behind them is read
        // whole rather than taken for the rest of a cut frame.
        static const uint8_t kFill[kMaxFrame] = {};
        LLC_SerialWrite(s->fd, kFill, sizeof kFill);
        if (WriteForces(*s, 0, 0) < 0) RecordServerError(5044, "IForce_Write(zero force not written)");
        return 0;
    }
    return 1;
}

uint16_t IForce_Native(DeviceChannel &, uint16_t, uint16_t) {
    return 1;
} // the server runs every control itself

// A failing step returns at once and leaves the port open and the channel in place.
int IForce_Close(DeviceChannel &dc) {
    IForceState *s = State(dc);
    if (!s) return 0;
    if (s->Open()) {
        if (WriteForces(*s, 0, 0) < 0) {
            RecordServerError(5006, "IForce_Write(LLC_SerialWrite failed)");
            return 0;
        }
        PF_Sleep(0.2);
        if (WriteCommand(*s, kDisarm) < 0) {
            RecordServerError(5007, "IForce_Close(LLC_SerialWrite 1 failed)");
            return 0;
        }
        PF_Sleep(0.7);
        if (WriteCommand(*s, kHello) < 0) {
            RecordServerError(5008, "IForce_Close(LLC_SerialWrite 1 failed)");
            return 0;
        }
        PF_Sleep(0.7);
        if (LLC_SerialSetDTR(s->fd, 1) < 0) {
            s->fd = 0; // refused: the serial line closed the handle
            RecordServerError(5009, "IForce_Close(LLC_SerialSetDTR 1 failed)");
            return 0;
        }
        std::fputs("closing...\n", stderr);
        PF_Sleep(0.7);
        LLC_SerialClose(s->fd);
        s->fd = 0;
    }
    return 1;
}

} // namespace

int DCIForce() {
    auto dc = std::make_unique<DeviceChannel>();
    dc->initer = IForce_Init;
    dc->parser = IForce_Parse;
    dc->reader = IForce_Read;
    dc->writer = IForce_Write;
    dc->native = IForce_Native;
    dc->closer = IForce_Close;
    dc->priv = std::make_unique<IForceState>();
    DCInstallChannel(std::move(dc));
    return 1;
}
