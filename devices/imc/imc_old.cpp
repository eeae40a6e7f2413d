// The older motion-controller protocol: commands the controller echoes, a packet format chosen by
// "Mode", buttons and one analog value in a periodic status reply, and a force gate that passes
// force only while the trigger is held or DMO is on.
#include "devices/imc/imc_old.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "devices/imc/imc_state.h"
#include "devices/serial_line.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace imc {
namespace {

// Speaks the older protocol, from start-up through the servo tick to the closing exchange. After
// IMC_Init_Old has succeeded, the tick pairs IMC_Write_Old with IMC_Read_Old: the writer leaves in
// txLength how many bytes it sent and in pending which command it appended, and the reader needs
// both to size and decode the reply. A status reply can update the trigger, which opens or shuts
// the force gate for the packets that follow. When the reader cannot get back in step, it runs the
// reconnection on the same port.
constexpr uint8_t kWakeUpOld[9] = {};
constexpr uint8_t kAskAxes[5] = {0xFE, 0x00, 0x01, 0x00, 0xA5};
constexpr uint8_t kGoodbye[4] = {0xFE, 0x00, 0x00, 0xA5};
constexpr uint8_t kStatusRequest[8] = {0xFE, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0xA5};
constexpr int kReconnectArea = 52; // what a reconnection reads into at a time

// Status reply levels of the resistor ladders that carry several buttons on one analog line.
struct Rung {
    int level;
    uint8_t mask;
};
// These masks are the combinations 1 to 7 of the three lowest bits. The second table uses only the
// four upper bits, so the two ladders never claim the same toggle.
constexpr Rung kFirstLadder[] = {{128, 0x01}, {163, 0x02}, {188, 0x03}, {201, 0x04},
                                 {210, 0x05}, {216, 0x06}, {221, 0x07}};
constexpr Rung kSecondLadder[] = {{33, 0x10},  {52, 0x20},  {73, 0x30},  {85, 0x40},
                                  {110, 0x60}, {128, 0x80}, {136, 0x90}, {153, 0xC0}};

// The mask of the rung nearest to the level (the first of equal distances), or 0 when even the
// nearest is not within the tolerance.
template <size_t N> uint8_t LadderMask(const Rung (&ladder)[N], int level, int tolerance) {
    const Rung *best = &ladder[0];
    for (const Rung &r : ladder)
        if (std::abs(r.level - level) < std::abs(best->level - level)) best = &r;
    // With the first ladder and a tolerance of 40, level 170 is 7 away from 163 and gives 0x02,
    // while level 88 is exactly 40 away from 128 and gives 0.
    return std::abs(best->level - level) < tolerance ? best->mask : 0;
}

// Sends a command and checks its echo; messages and numbers per step of the caller.
struct EchoStep {
    const char *writeMessage;
    uint16_t writeNumber; // 0: the write is not checked
    const char *shortMessage;
    uint16_t shortNumber;
    const char *wrongMessage;
    uint16_t wrongNumber;
};

// The controller must return the command byte for byte; a short or different echo closes the port.
// The echo buffer holds 5 bytes, so length must not exceed 5.
int CommandWithEcho(ImcRecord &r, const uint8_t *command, uint16_t length, const EchoStep &step) {
    // With write number 0 a short write passes without an error, and the echo below is then the
    // only test.
    if (LLC_SerialWrite(r.port, command, length) != length && step.writeNumber != 0) {
        RecordServerError(step.writeNumber, "%s", step.writeMessage);
        return 0;
    }
    uint8_t echo[5] = {};
    if (LLC_SerialRead(r.port, echo, length) < length) {
        ClosePort(r);
        RecordServerError(step.shortNumber, "%s", step.shortMessage);
        return 0;
    }
    if (std::memcmp(echo, command, length) != 0) {
        ClosePort(r);
        RecordServerError(step.wrongNumber, "%s", step.wrongMessage);
        return 0;
    }
    return 1;
}

// The steps both start-up and reconnection run after the axis count is known.
struct FormatSteps {
    // One set of messages per command; format is used only in mode 1.
    EchoStep axes, format, baud;
};

// Sends the axis count, then the one-byte format command if the mode asks for it, then the baud
// code. The baud code goes last because both callers change their own line rate right after this
// returns.
int SendFormat(ImcRecord &r, int code, const FormatSteps &steps) {
    const uint8_t useAxes[5] = {0xFE, 0x00, 0x02, static_cast<uint8_t>(r.axisCount), 0xA5};
    if (!CommandWithEcho(r, useAxes, 5, steps.axes)) return 0;
    if (r.mode == 1) {
        const uint8_t oneByte[4] = {0xFE, 0x00, 0x03, 0xA5};
        if (!CommandWithEcho(r, oneByte, 4, steps.format)) return 0;
    }
    const uint8_t baud[5] = {0xFE, 0x00, 0x06, static_cast<uint8_t>(code), 0xA5};
    return CommandWithEcho(r, baud, 5, steps.baud);
}

// Reads the controller's answer to the axis question: FE, two bytes, the count, A5.
enum class AxisAnswer { Ok, NoStart, Short, NoEnd };
// Sets count only when the answer is complete and ends in A5. Closing the port and recording the
// error are left to the caller, which has its own numbers for each outcome.
AxisAnswer ReadAxisAnswer(ImcRecord &r, uint8_t &count) {
    uint8_t byte = 0, answer[4];
    if (!SyncOn(r, 0xFE, &byte)) return AxisAnswer::NoStart;
    if (LLC_SerialRead(r.port, answer, 4) < 4) return AxisAnswer::Short;
    if (answer[3] != 0xA5) return AxisAnswer::NoEnd;
    count = answer[2];
    return AxisAnswer::Ok;
}

// One-byte and two-byte force values; mode 1 is saturated like the current protocol's one-byte
// format, since its low 8 bits alone would turn a large push into a pull.
void PutForces(const DeviceFrame &frame, ImcRecord &r, size_t &n) {
    // A shut gate sends zeros rather than leaving the forces out, so the packet keeps its length,
    // and with it the length of reply that IMC_Read_Old asks for.
    const bool gate = r.trigger != 0 || r.dmoState != 0;
    uint8_t *tx = r.tx.data();
    for (uint16_t j = 0; j < r.axisCount; ++j) {
        int v = gate ? ForceOf(frame, static_cast<size_t>(r.firstAxis) + j) : 0;
        if (r.mode == 0) {
            v = std::clamp(v, -4095, 4095);
            tx[n++] = static_cast<uint8_t>((v >> 8) & 0xFF);
            tx[n++] = static_cast<uint8_t>(v & 0xFF);
        } else {
            // A force of 3000 becomes 187 and is held at 127; the low 8 bits of 187 would read as
            // -69.
            tx[n++] = static_cast<uint8_t>(std::clamp(v >> 4, -127, 127));
        }
    }
}

// Does not grow tx: the buffer must already have room for the start byte, the forces and the
// longest command, the 8-byte status request.
void Append(ImcRecord &r, size_t &n, const uint8_t *bytes, size_t length) {
    std::memcpy(r.tx.data() + n, bytes, length);
    n += length;
}

void DecodeStatus(const ImcState &s, ImcRecord &r, const uint8_t *status, DeviceFrame &frame) {
    // The toggles are cleared first because setMask below only ever sets them, so a released
    // button would otherwise stay on.
    for (uint16_t t = 0; t < r.toggleCount; ++t) frame.SetToggle(static_cast<size_t>(r.firstToggle) + t, 0);
    const uint8_t s3 = status[3], s4 = status[4], s5 = status[5], s6 = status[6];
    // The third character of the device type selects how the buttons are read. The first two are
    // tested so that a shorter string is not read past its end.
    const char kind = s.deviceType[0] && s.deviceType[1] ? s.deviceType[2] : '\0';
    // Bits at or beyond toggleCount are dropped, so a mask cannot spill into the toggles of the
    // next controller.
    auto setMask = [&](uint8_t mask) {
        for (int b = 0; b < 8; ++b)
            if ((mask >> b) & 1 && b < r.toggleCount)
                frame.SetToggle(static_cast<size_t>(r.firstToggle) + b, 1);
    };
    if (kind == 'T' || kind == 'M') {
        // A clear bit means pressed here: low bits 1110 in s3 set the first toggle and leave the
        // next three at 0.
        for (int b = 0; b < 4 && b < r.toggleCount; ++b)
            frame.SetToggle(static_cast<size_t>(r.firstToggle) + b, ((s3 >> b) & 1) ? 0 : 1);
    } else {
        setMask(LadderMask(kFirstLadder, s4, 40));
        // The narrower tolerance suits the closer levels of this ladder: 18 is 15 away from 33 and
        // gives 0x10, while 17 is 16 away and gives 0.
        if (kind == 'J' || kind == 'W' || kind == 'H') setMask(LadderMask(kSecondLadder, s6, 16));
    }
    if (std::strcmp(s.deviceType, "ZDJStick3") == 0) {
        // A low level means that the trigger is held: 9 sets it, 10 does not.
        r.trigger = s5 < 10;
        frame.SetToggle(3, static_cast<uint8_t>(r.trigger));
    } else if (std::strcmp(s.deviceType, "ZDHandC") == 0) {
        // The trigger is read from a toggle, so this has to come after the ladders have been
        // decoded. The H in this type's name makes the second ladder run, whose 0x10 bit is the
        // fifth toggle.
        r.trigger = frame.Toggle(4);
    }
    if (r.valuatorCount > 0) {
        auto records = frame.Records();
        size_t record = static_cast<size_t>(r.axisCount) + r.firstValuator;
        // The division turns the byte into six steps: 0 to 50 give 0, 130 gives 2 and only 255
        // gives 5.
        if (record < records.size()) records[record].rawPos = s3 / 51;
    }
}

} // namespace

// Opens the port and brings up one older controller. Baud rate and mode are checked before the
// port is touched; after that come the axis question, the format commands and the change of line
// rate, in that order.
int IMC_Init_Old(ImcState &s, int i) {
    ImcRecord &r = s.imc[i];
    int code = BaudCode(LineInteger(r.baudText));
    if (code < 0) {
        RecordServerError(7035, "IMC_Init_Old(Invalid Baud %ld)", LineInteger(r.baudText));
        return 0;
    }
    if (r.mode > 1) { // 2 .. 7 name no packet format of this protocol
        RecordServerError(7056, "IMC_Init_Old(Mode %d has no packet format; use 0 or 1)", r.mode);
        return 0;
    }
    if (!OpenAndPulseDtr(r, {"IMC_Init_Old", 7036, 7037, 7038})) return 0;
    if (LLC_SerialWrite(r.port, kWakeUpOld, sizeof kWakeUpOld) != sizeof kWakeUpOld) {
        RecordServerError(7039, "IMC_Init_Old(LLC_SerialWrite 0 failed)");
        return 0;
    }
    if (LLC_SerialWrite(r.port, kAskAxes, sizeof kAskAxes) != sizeof kAskAxes) {
        RecordServerError(7040, "IMC_Init_Old(LLC_SerialWrite 1 failed)");
        return 0;
    }
    uint8_t n = 0;
    // The port is closed after any of the three bad answers; the cases differ only in the error
    // recorded.
    switch (ReadAxisAnswer(r, n)) {
    case AxisAnswer::NoStart:
        ClosePort(r);
        RecordServerError(7041, "IMC_Init_Old(bad inital char return)");
        return 0;
    case AxisAnswer::Short:
        ClosePort(r);
        RecordServerError(7042, "IMC_Init_Old(bad return)");
        return 0;
    case AxisAnswer::NoEnd:
        ClosePort(r);
        RecordServerError(7043, "IMC_Init_Old(bad return string)");
        return 0;
    case AxisAnswer::Ok:
        break;
    }
    // Compares the totals over the whole configuration, not this controller's own count, which is
    // checked below.
    if (s.sumAxes != PF_ALL.numAxes) {
        RecordServerError(7044, "IMC_Init_Old(total#axes[%d] != config#axes[%d])", s.sumAxes, PF_ALL.numAxes);
        return 0;
    }
    // A controller marked as nub may report zero axes, and the configured count is then used as it
    // stands. Any other answer must equal the configured count.
    if (n == 0 && !r.nub) {
        RecordServerError(7045, "IMC_Init_Old(bad return string)");
        return 0;
    }
    if (n != 0 && n != r.axisCount) {
        RecordServerError(7046, "IMC_Init_Old(Incorrect #of axes device=%d config=%d)", n, r.axisCount);
        return 0;
    }
    static const FormatSteps kSteps = {
        {"IMC_Init_Old(LLC_SerialWrite failed)", 7047, "IMC_Init_Old(bad return)", 7048,
         "IMC_Init_Old(bad return string)", 7049},
        {"IMC_Init_Old(LLC_SerialWrite failed)", 7050, "IMC_Init_Old(bad return 1)", 7051,
         "IMC_Init_Old(bad return string 1)", 7052},
        {"", 0, "IMC_Init_Old(bad return 2)", 7053, "IMC_Init_Old(bad return string 2)", 7054},
    };
    if (!SendFormat(r, code, kSteps)) return 0;
    if (LLC_SerialSetBaud(r.port, r.baudText) != 1) {
        r.port = -1;
        RecordServerError(7055, "IMC_Init_Old(LLC_SerialSetBaud failed baud=%s)", r.baudText);
        return 0;
    }
    // No valuator slots in this protocol's packets; the status reply's analog value is the valuator.
    ResetRunState(s, r, r.axisCount);
    // IMC_Read_Old refuses to read while this is 0.
    s.opened = 1;
    SetReadTimeout(r, kDefaultTimeoutMs);
    return 1;
}

// Runs in the servo tick: no allocation; the write blocks only until the port takes the bytes.
int IMC_Write_Old(ImcState &s, int i, const DeviceFrame &frame) {
    ImcRecord &r = s.imc[i];
    size_t n = 0;
    // Both packet formats begin with FF and the forces. The 8 set here stands for no command and
    // is replaced if one is appended below.
    if (r.mode <= 1) {
        r.tx[n++] = 0xFF;
        PutForces(frame, r, n);
        r.pending = 8;
    }
    // Appends a 4-byte command and notes its code, by which IMC_Read_Old knows how many extra
    // bytes to expect and which state they confirm.
    auto command = [&](uint8_t c, int pending) {
        const uint8_t bytes[4] = {0xFE, 0x00, c, 0xA5};
        Append(r, n, bytes, 4);
        r.pending = pending;
    };
    // One branch at most runs per packet, and the status request comes first. A switch change
    // passed over is not lost, since its setting still differs from its state at the next write.
    // writeCount is shared by the whole driver, so the spacing of 4 counts its writes, not this
    // controller's alone.
    if ((r.toggleCount > 0 || r.valuatorCount > 0) && s.writeCount - r.lastStatusWrite >= 4) {
        Append(r, n, kStatusRequest, sizeof kStatusRequest);
        r.pending = 1;
        r.lastStatusWrite = s.writeCount;
    } else if (r.dmoSetting != r.dmoState) {
        command(r.dmoSetting ? 0x1A : 0x1B, r.dmoSetting ? 2 : 3);
        // The DMO state changes as soon as the command is queued. The watchdog states below wait
        // for IMC_Read_Old to see the reply, so their commands are sent again until then.
        r.dmoState = r.dmoSetting;
    } else if (r.pktWatchdog && !r.pktWatchdogState) {
        command(0x15, 4);
    } else if (!r.pktWatchdog && r.pktWatchdogState) {
        command(0x16, 5);
    } else if (r.encWatchdog && !r.encWatchdogState) {
        command(0x1C, 6);
    } else if (!r.encWatchdog && r.encWatchdogState) {
        command(0x1D, 7);
    }
    // This is also the length of the reply that IMC_Read_Old asks for, so it must match what was
    // written.
    r.txLength = static_cast<int16_t>(n);
    LLC_SerialWrite(r.port, r.tx.data(), static_cast<uint16_t>(n));
    ++s.writeCount;
    return 1;
}

// Runs in the servo tick: no allocation; blocks only on the serial line's read time-out.
int IMC_Read_Old(ImcState &s, int i, DeviceFrame &frame) {
    ImcRecord &r = s.imc[i];
    if (s.opened == 0) {
        RecordServerError(0, "IMC_Read leaving- not opened)");
        return 0;
    }
    // A negative txLength would turn into a huge unsigned length, so it is read as 0.
    const uint16_t length = static_cast<uint16_t>(std::max<int16_t>(r.txLength, 0));
    r.rxCount = static_cast<int16_t>(LLC_SerialRead(r.port, r.rx.data(), length));
    // A good reply is as long as the packet sent and starts with FF. A resend is tried first; only
    // if that fails does the controller get the closing command and a full reconnection, after
    // which the call returns without positions from this packet.
    if ((r.rxCount < r.txLength || r.rx[0] != 0xFF) && !ResendAndResync(s, r, 0xFF)) {
        r.outOfStep = 1;
        LLC_SerialWrite(r.port, kGoodbye, sizeof kGoodbye);
        if (!IMC_Reconnect_Old(s, i, frame)) {
            RecordServerError(0, "IMC_Read leaving- (IMC_Reconnect Failed)");
            return 0;
        }
        BackInStep(r);
        return 1;
    }
    const uint8_t *rx = r.rx.data();
    size_t p = 0;
    if (r.mode <= 1) {
        p = 1;
        for (uint16_t j = 0; j < r.axisCount; ++j) {
            const size_t record = static_cast<size_t>(r.firstAxis) + j;
            if (r.mode == 0) {
                // The two bytes are joined high byte first and read as signed: FF 38 becomes -200.
                int v = static_cast<int16_t>(rx[p] << 8 | rx[p + 1]);
                p += 2;
                AddRawDelta(frame, record, v, r.raw16[j], true);
                // The raw value is kept for the next packet, where AddRawDelta needs it as the
                // previous position; it must be stored after that call, not before.
                r.raw16[j] = static_cast<int16_t>(v);
            } else {
                int v = static_cast<int8_t>(rx[p++]);
                AddRawDelta(frame, record, v, r.raw8[j], false);
                r.raw8[j] = static_cast<int8_t>(v);
            }
        }
    }
    // What remains is the answer to the appended command. In mode 0 with 3 axes and a status
    // request, 15 bytes arrive, 7 are used up here and 8 are left for the status.
    r.rxCount = static_cast<int16_t>(r.rxCount - static_cast<int>(p));
    switch (r.pending) {
    case 1: {
        const uint8_t *status = rx + p;
        // The status must show its start, command and end bytes in place before it is decoded.
        // Otherwise the old toggles stay and the controller is marked out of step.
        if (status[0] == 0xFE && status[1] == 0x00 && status[2] == 0x07 && status[7] == 0xA5) {
            DecodeStatus(s, r, status, frame);
        } else {
            r.outOfStep = 1;
        }
        r.rxCount = static_cast<int16_t>(r.rxCount - 8);
        break;
    }
    case 2:
    case 3:
        r.rxCount = static_cast<int16_t>(r.rxCount - 4);
        break;
    case 4:
    case 5:
        r.rxCount = static_cast<int16_t>(r.rxCount - 4);
        // The reply confirms the command: 4 sets the state to 1 and 5 sets it to 0, which stops
        // IMC_Write_Old from sending it again.
        r.pktWatchdogState = r.pending == 4;
        break;
    case 6:
    case 7:
        r.rxCount = static_cast<int16_t>(r.rxCount - 4);
        r.encWatchdogState = r.pending == 6;
        break;
    case 8:
        break;
    default:
        // Reached when no known command is noted, for instance by a second read without a write
        // between, since pending is cleared below.
        r.rxCount = 0;
        r.outOfStep = 1;
        break;
    }
    r.pending = 0;
    // Bytes left over, or fewer than the command's answer should have, mean that the reply did not
    // match the packet sent.
    if (r.rxCount != 0) r.outOfStep = 1;
    return 1;
}

// Runs in the servo tick during a recovery; the port stays at the configured rate on success.
int IMC_Reconnect_Old(ImcState &s, int i, const DeviceFrame &frame) {
    ImcRecord &r = s.imc[i];
    Wait(100);
    // The exchange below runs at 9600, the rate at which the controller is expected to answer
    // again after the closing command.
    if (LLC_SerialSetBaud(r.port, "9600") != 1) {
        r.port = -1;
        RecordServerError(7008, "IMC_Reconnect_Old(LLC_SerialSetBaud failed baud=9600)");
        return 0;
    }
    Wait(100);
    static const uint8_t kZeros[10] = {};
    const uint16_t zeros = r.txLength < 0 ? 10 : static_cast<uint16_t>(std::min<int16_t>(r.txLength, 10));
    if (LLC_SerialWrite(r.port, kZeros, zeros) != zeros) {
        RecordServerError(7009, "IMC_Reconnect(LLC_SerialWrite 1 failed)");
        return 0;
    }
    if (LLC_SerialWrite(r.port, kAskAxes, sizeof kAskAxes) != sizeof kAskAxes) {
        RecordServerError(7010, "IMC_Reconnect_Old(LLC_SerialWrite 1 failed)");
        return 0;
    }
    // The zeros come back first; they are read through a bounded area, a chunk at a time.
    uint8_t area[kReconnectArea];
    for (int left = std::max<int16_t>(r.txLength, 0); left > 0;) {
        const uint16_t chunk = static_cast<uint16_t>(std::min(left, kReconnectArea));
        if (LLC_SerialRead(r.port, area, chunk) < chunk) {
            ClosePort(r);
            RecordServerError(7011, "IMC_Reconnect_Old(not enough zeroes)");
            return 0;
        }
        left -= chunk;
    }
    uint8_t n = 0;
    switch (ReadAxisAnswer(r, n)) {
    case AxisAnswer::NoStart:
        ClosePort(r);
        RecordServerError(7012, "IMC_Reconnect_Old(bad return)");
        return 0;
    case AxisAnswer::Short:
        ClosePort(r);
        RecordServerError(7013, "IMC_Reconnect_Old(bad return)");
        return 0;
    case AxisAnswer::NoEnd:
        ClosePort(r);
        RecordServerError(7014, "IMC_Reconnect_Old(bad return string)");
        return 0;
    case AxisAnswer::Ok:
        break;
    }
    // Set once the axis answer has arrived at 9600. The failures below return with the mark still
    // set.
    r.atWakeUpRate = true;
    // The configured total comes from the tick's frame here, where the start-up takes it from
    // PF_ALL.
    if (s.sumAxes != frame.numAxes) {
        RecordServerError(7015, "IMC_Reconnect_Old(total#axes[%d] != config#axes[%d])", s.sumAxes,
                          frame.numAxes);
        return 0;
    }
    // The same rule as at start-up: zero is accepted only from a controller marked as nub.
    if (n == 0 && !r.nub) {
        RecordServerError(7016, "IMC_Reconnect_Old(Zero Axes reported)");
        return 0;
    }
    if (n != 0 && n != r.axisCount) {
        RecordServerError(7017, "IMC_Reconnect_Old(Incorrect #of axes device=%d config=%d)", n, r.axisCount);
        return 0;
    }
    int code = BaudCode(LineInteger(r.baudText));
    if (code < 0) {
        RecordServerError(7024, "IMC_Reconnect_Old(Invalid Baud %ld)", LineInteger(r.baudText));
        return 0;
    }
    static const FormatSteps kSteps = {
        {"IMC_Reconnect_Old(LLC_SerialWrite failed)", 7018, "IMC_Reconnect_Old(bad return)", 7019,
         "IMC_Reconnect_Old(bad return string)", 7020},
        {"IMC_Reconnect_Old(LLC_SerialWrite failed)", 7021, "IMC_Reconnect_Old(bad return 1)", 7022,
         "IMC_Reconnect_Old(bad return string 1)", 7023},
        {"", 0, "IMC_Reconnect_Old(bad return 2)", 7025, "IMC_Reconnect_Old(bad return string 2)", 7026},
    };
    if (!SendFormat(r, code, kSteps)) return 0;
    if (LLC_SerialSetBaud(r.port, r.baudText) != 1) {
        r.port = -1;
        RecordServerError(7027, "IMC_Reconnect_Old(LLC_SerialSetBaud failed baud=%s)", r.baudText);
        return 0;
    }
    // Cleared only after the port has taken the configured rate, so the mark and the line's real
    // rate agree.
    r.atWakeUpRate = false;
    return 1;
}

// Ends the session with the closing command, waits for its 4-byte answer, pulses DTR and then
// frees the buffers and the port. A failed write returns early with the port and buffers still
// held.
int IMC_Close_Old(ImcState &s, int i) {
    ImcRecord &r = s.imc[i];
    // Empties the position history and both packet buffers; a later start-up has to size them
    // again before the tick can use them.
    auto release = [&] {
        r.raw16.clear();
        r.raw8.clear();
        r.rx.clear();
        r.tx.clear();
    };
    if (LLC_SerialWrite(r.port, kGoodbye, sizeof kGoodbye) != sizeof kGoodbye) {
        RecordServerError(7030, "IMC_Close_Old(LLC_SerialWrite failed)");
        return 0;
    }
    Wait(100);
    uint8_t echo[4];
    // Only the length of the answer is tested, not its bytes. A short one skips the DTR pulse but
    // still closes the port and frees the buffers.
    if (LLC_SerialRead(r.port, echo, 4) < 4) {
        ClosePort(r);
        release();
        RecordServerError(7031, "IMC_Close_Old(bad return)");
        return 0;
    }
    // DTR is raised and then dropped, with a wait after each change so that the controller has
    // time to see both levels. The port must stay open until the second wait is over.
    if (LLC_SerialSetDTR(r.port, 1) != 1) {
        r.port = -1;
        RecordServerError(7033, "IMC_Close_Old(LLC_SerialSetDTR 1 failed)");
        return 0;
    }
    Wait(500);
    if (LLC_SerialSetDTR(r.port, 0) != 1) {
        r.port = -1;
        RecordServerError(7034, "IMC_Close_Old(LLC_SerialSetDTR 0 failed)");
        return 0;
    }
    Wait(500);
    release();
    ClosePort(r);
    return 1;
}

} // namespace imc
