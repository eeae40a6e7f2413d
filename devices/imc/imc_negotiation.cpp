// The motion controller's start-up and reconnection: the wake-up, the negotiation of the counts,
// modes and rate, and the same again for a controller that fell out of step.
#include "devices/imc/imc_negotiation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "devices/device_channel.h"
#include "devices/imc/imc_framing.h"
#include "devices/imc/imc_old.h"
#include "devices/imc/imc_state.h"
#include "devices/serial_line.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace imc {

// Brings controllers to their configured baud rate through a question-and-answer exchange that
// also settles their counts and packet format. IMC_Init opens each port, sends the wake-up and
// lets the answer choose between this protocol and the older one; IMC_Reconnect repeats the
// exchange on a port already open. For the current protocol both go through Negotiate, which sends
// command frames and has Parse_FE check the replies. At start-up the reported counts change the
// layout; in a recovery they must match it.
constexpr uint8_t kWakeUp[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0x00, 0x00, 0xA5};

// Builds the 7-byte frame: start byte, two zeros, command, a 1, the value and the XOR of those
// six. Command 9 with value 6 gives FE 00 00 09 01 06 F0, and Parse_FE tests replies by the same
// rule.
void CommandFrame(uint8_t *frame, uint8_t command, uint8_t value) {
    const uint8_t bytes[6] = {0xFE, 0x00, 0x00, command, 0x01, value};
    uint8_t check = 0;
    for (int k = 0; k < 6; ++k) {
        frame[k] = bytes[k];
        check ^= bytes[k];
    }
    frame[6] = check;
}

// Returns 1 only when all 7 bytes were written; a partial write counts as a failure.
int SendCommand(ImcRecord &r, uint8_t command, uint8_t value) {
    uint8_t frame[7];
    CommandFrame(frame, command, value);
    return LLC_SerialWrite(r.port, frame, sizeof frame) == 7 ? 1 : 0;
}

// Valuator records follow all axis records. Set again after every negotiation, since a later
// controller's axis count moves them.
void PlaceValuators(ImcState &s) {
    // With 6 axes and two controllers of 2 and 1 valuators, the first starts at record 6 and the
    // second at 8. The valuators of a controller passed over still count, so the ones after it
    // keep clear of its share.
    uint16_t valuators = 0;
    for (int c = 0; c < s.imcCount && c < kControllers; ++c) {
        ImcRecord &r = s.imc[c];
        if (r.Ready() && r.protocol == 1) r.firstValuator = static_cast<uint16_t>(PF_ALL.numAxes + valuators);
        valuators = static_cast<uint16_t>(valuators + r.valuatorCount);
    }
}

// How Parse_FE treats a count the controller reports.
enum class Counts { Take, Keep };

// One reply frame of controller i: its value byte, or 0 after a recorded failure. During a
// reconnect the buffers were sized for the negotiated counts, so a changed count is a failure
// rather than a resize inside the servo tick.
int Parse_FE(ImcState &s, int i, Counts counts) {
    ImcRecord &r = s.imc[i];
    uint8_t frame[7];
    if (LLC_SerialRead(r.port, frame, 7) < 7) {
        ClosePort(r);
        RecordServerError(0, "Parse_FE(bad return)");
        return 0;
    }
    uint8_t check = 0;
    for (int k = 0; k < 6; ++k) check ^= frame[k];
    if (check != frame[6]) {
        ClosePort(r);
        RecordServerError(0, "Parse_FE(bad checksum)");
        return 0;
    }
    const uint8_t type = frame[3], v = frame[5];
    // Only types 4, 6 and 8 carry a count to store. For other types the value is handed back and
    // no field changes.
    uint16_t *field = type == 4   ? &r.axisCount
                      : type == 6 ? &r.valuatorCount
                      : type == 8 ? &r.toggleCount
                                  : nullptr;
    if (field == nullptr) return v;
    if (counts == Counts::Keep) {
        // A changed count is refused with the port left open, unlike a short or damaged frame,
        // which closes it.
        if (*field != v) {
            RecordServerError(6030, "Parse_FE(controller changed its count: type %d value %d, was %d)", type,
                              v, *field);
            return 0;
        }
        return v;
    }
    *field = v;
    if (!Relayout(s)) {
        RecordServerError(0, "Parse_FE(Alloc_T&A failed)");
        return 0;
    }
    return v;
}

// One command of the exchange, with the error numbers to record for its write and for its reply.
struct NegotiationStep {
    uint8_t command;
    uint16_t writeNumber; // 0: the write is not checked
    const char *writeMessage;
    uint16_t replyNumber;
};

// Commands 2 .. 10 of the negotiation. Odd commands ask for a value, even ones echo it back; 9
// and 10 carry the packet format and the baud code.
int Negotiate(ImcState &s, int i, const char *who, const NegotiationStep *steps, int stepCount,
              uint8_t firstValue, int baudCode, Counts counts) {
    ImcRecord &r = s.imc[i];
    uint8_t value = firstValue;
    for (int k = 0; k < stepCount; ++k) {
        const NegotiationStep &st = steps[k];
        uint8_t send = 0;
        // The value of the previous reply is sent back: if command 3 is answered with 2, command 4
        // sends 2. Commands 1, 3, 5 and 7 send 0.
        if (st.command % 2 == 0 && st.command <= 8) send = value;
        if (st.command == 9) send = static_cast<uint8_t>(r.imode);
        if (st.command == 10) send = static_cast<uint8_t>(baudCode);
        // Command 10 has no write number in either table, so a failed write of it can only show up
        // at the reply below.
        if (!SendCommand(r, st.command, send) && st.writeNumber != 0) {
            RecordServerError(st.writeNumber, "%s", st.writeMessage);
            return 0;
        }
        int reply = Parse_FE(s, i, counts);
        // Parse_FE returns 0 both for a failure and for a value of zero, so the pending error, not
        // the result, tells them apart.
        if (ServerErrorPending()) {
            RecordServerError(st.replyNumber, "%s(Parse_FE Failed)", who);
            return 0;
        }
        value = static_cast<uint8_t>(reply);
    }
    return 1;
}

// Runs the whole exchange for a controller that answered in the current protocol; the port must
// already be open and the wake-up answered. The line rate changes only afterwards, once command 10
// has carried the baud code and its reply has been read.
int InitCurrent(ImcState &s, int i, int code) {
    ImcRecord &r = s.imc[i];
    static const NegotiationStep kSteps[] = {
        {1, 6043, "IMC_Init(LLC_SerialWrite failed)", 6067},
        {2, 6044, "IMC_Init(LLC_SerialWrite failed)", 6068},
        {3, 6045, "IMC_Init(LLC_SerialWrite 4 failed)", 6069},
        {4, 6046, "IMC_Init(LLC_SerialWrite 5 failed)", 6070},
        {5, 6047, "IMC_Init(LLC_SerialWrite 6 failed)", 6071},
        {6, 6048, "IMC_Init(LLC_SerialWrite 7 failed)", 6072},
        {7, 6049, "IMC_Init(LLC_SerialWrite 6 failed)", 6073},
        {8, 6050, "IMC_Init(LLC_SerialWrite 7 failed)", 6074},
        {9, 6051, "IMC_Init(LLC_SerialWrite 3 failed)", 6075},
        {10, 0, "", 6076},
    };
    if (!Negotiate(s, i, "IMC_Init", kSteps, 10, 0, code, Counts::Take)) return 0;
    if (LLC_SerialSetBaud(r.port, r.baudText) != 1) {
        r.port = -1;
        RecordServerError(6052, "IMC_Init(LLC_SerialSetBaud failed baud=%s)", r.baudText);
        return 0;
    }
    // The size covers valuators as well as axes because this protocol's packets can hold slots for
    // both.
    ResetRunState(s, r, static_cast<size_t>(r.axisCount) + r.valuatorCount);
    s.opened = 1;
    PlaceValuators(s);
    SetReadTimeout(r, kDefaultTimeoutMs);
    return 1;
}

int IMC_Init(DeviceChannel &dc) {
    ImcState &s = DriverState<ImcState>(dc);
    std::snprintf(s.deviceType, sizeof s.deviceType, "%s", PF_ALL.deviceType);
    for (int i = 0; i < s.imcCount && i < kControllers; ++i) {
        ImcRecord &r = s.imc[i];
        // Parsed again from the text that LLC_SerialSetBaud gets later, so the code sent to the
        // controller and the rate set on the port come from one source.
        r.baud = static_cast<int32_t>(LineInteger(r.baudText));
        int code = BaudCode(r.baud);
        if (code < 0) {
            RecordServerError(6036, "IMC_Init(Invalid Baud %ld)", static_cast<long>(r.baud));
            return 0;
        }
        if (r.port > 0) ClosePort(r); // a second initialisation after a failed one
        if (!OpenAndPulseDtr(r, {"IMC_Init", 6037, 6038, 6039})) return 0;
        if (LLC_SerialWrite(r.port, kWakeUp, sizeof kWakeUp) != sizeof kWakeUp) {
            RecordServerError(6040, "IMC_Init(LLC_SerialWrite failed)");
            return 0;
        }
        uint8_t byte = 0, answer[3];
        if (!SyncOn(r, 0xFE, &byte)) {
            ClosePort(r);
            RecordServerError(6041, "IMC_Init(bad inital char return)");
            return 0;
        }
        if (LLC_SerialRead(r.port, answer, 3) < 3) {
            ClosePort(r);
            RecordServerError(6042, "IMC_Init(bad return)");
            return 0;
        }
        // The wake-up ends in A5, and an answer that ends in A5 too marks the older protocol.
        // IMC_Init_Old opens the port itself, so it is closed first.
        if (answer[2] == 0xA5) {
            ClosePort(r);
            r.protocol = 0;
            if (!IMC_Init_Old(s, i)) return 0;
        } else {
            r.protocol = 1;
            if (!InitCurrent(s, i, code)) return 0;
        }
        if (!WriteControllers(s, dc.frame)) {
            RecordServerError(0, "IMC_Init(First IMC_Write failed)");
            return 0;
        }
    }
    return 1;
}

// Negotiates again on the open port, without a reset; runs in the servo tick during a recovery.
int IMC_Reconnect(ImcState &s, int i) {
    ImcRecord &r = s.imc[i];
    int code = BaudCode(r.baud);
    if (code < 0) {
        RecordServerError(6036, "IMC_Reconnect(Invalid Baud %ld)", static_cast<long>(r.baud));
        return 0;
    }
    // Bytes left over from the broken exchange could be taken for answers, so up to 100 of them
    // are read and dropped before the wake-up.
    uint8_t drain[100];
    LLC_SerialRead(r.port, drain, sizeof drain);
    if (LLC_SerialSetBaud(r.port, "9600") != 1) {
        r.port = -1;
        RecordServerError(6017, "IMC_Reconnect(LLC_SerialSetBaud failed baud=9600)");
        return 0;
    }
    if (LLC_SerialWrite(r.port, kWakeUp, sizeof kWakeUp) != sizeof kWakeUp) {
        RecordServerError(6018, "IMC_Reconnect(LLC_SerialWrite failed)");
        return 0;
    }
    uint8_t byte = 0, rest[6];
    if (!SyncOn(r, 0xFE, &byte)) {
        ClosePort(r);
        RecordServerError(6019, "IMC_Reconnect(bad protocol return packet)");
        return 0;
    }
    // From here until the configured rate is set again, the record says that the controller is at
    // the wake-up rate. A failure in between leaves the mark standing.
    r.atWakeUpRate = true;
    LLC_SerialRead(r.port, rest, 3);
    // The first question is asked outside Negotiate so that SyncOn can look for the reply's FE;
    // Parse_FE takes the next seven bytes as the frame.
    if (!SendCommand(r, 1, 0)) {
        RecordServerError(6059, "IMC_Reconnect(LLC_SerialWrite failed)");
        return 0;
    }
    if (!SyncOn(r, 0xFE, &byte)) {
        ClosePort(r);
        RecordServerError(6058, "IMC_Reconnect(bad number device return packet)");
        return 0;
    }
    // SyncOn has taken the FE, so the frame's value byte, the sixth of seven, lands in rest[4].
    // Clearing the array makes a short read give 0 there instead of an unset byte.
    std::memset(rest, 0, sizeof rest);
    LLC_SerialRead(r.port, rest, 6);
    static const NegotiationStep kSteps[] = {
        {2, 6021, "IMC_Reconnect(LLC_SerialWrite 1 failed)", 6014},
        {3, 6022, "IMC_Reconnect(LLC_SerialWrite 4 failed)", 6015},
        {4, 6023, "IMC_Reconnect(LLC_SerialWrite 5 failed)", 6060},
        {5, 6024, "IMC_Reconnect(LLC_SerialWrite 6 failed)", 6061},
        {6, 6025, "IMC_Reconnect(LLC_SerialWrite 7 failed)", 6062},
        {7, 6026, "IMC_Reconnect(LLC_SerialWrite 6 failed)", 6063},
        {8, 6027, "IMC_Reconnect(LLC_SerialWrite 7 failed)", 6064},
        {9, 6028, "IMC_Reconnect(LLC_SerialWrite 3 failed)", 6065},
        {10, 0, "", 6066},
    };
    // Nine steps, beginning with command 2, which sends back the value just read.
    if (!Negotiate(s, i, "IMC_Reconnect", kSteps, 9, rest[4], code, Counts::Keep)) return 0;
    if (LLC_SerialSetBaud(r.port, r.baudText) != 1) {
        r.port = -1;
        RecordServerError(6029, "IMC_Reconnect(LLC_SerialSetBaud failed baud=%s)", r.baudText);
        return 0;
    }
    r.atWakeUpRate = false;
    return 1;
}

} // namespace imc
