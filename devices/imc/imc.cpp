// The motion-controller driver: up to two controllers on serial lines, each negotiated at start-up
// and sent one force packet per servo tick, whose reply carries positions, valuators and toggles.
// Controllers that answer the wake-up the older way are handed to imc_old.cpp at every step.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <unistd.h>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "devices/imc/imc_state.h"
#include "devices/serial_line.h"
#include "servo/config_reply.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace imc {

ImcState::~ImcState() {
    // A replaced channel or a close that failed half-way must not keep the port. No delay here:
    // the line was either left with zero force by the closing sequence or never driven.
    for (ImcRecord &r : imc)
        if (r.port > 0) ::close(r.port);
}

int BaudCode(long baud) {
    static const int kDivisors[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 192, 384};
    if (baud <= 0) return -1;
    long quotient = 115200 / baud;
    for (int k = 0; k < 16; ++k)
        if (kDivisors[k] == quotient) return k;
    return -1;
}

// The force packet of the controller's format with every force 0; its length, 0 for none.
size_t ZeroForcePacket(const ImcRecord &r, uint8_t *packet, size_t capacity) {
    size_t n = 0;
    if (r.protocol == 1) {
        const size_t w = (r.imode & 4) ? 2 : 1;
        n = 1 + w * r.axisCount + ((r.imode & 2) ? w * r.valuatorCount : 0) + ((r.imode & 1) ? 1 : 0);
    } else if (r.mode <= 1) {
        n = 1 + (r.mode == 0 ? 2u : 1u) * r.axisCount;
    }
    if (n > capacity) return 0;
    std::memset(packet, 0, n);
    if (n > 0) packet[0] = 0xFF;
    return n;
}

void ZeroForcesOfLastPacket(ImcRecord &r) {
    uint8_t packet[1 + 2 * 2 * kCountMax + 1];
    const size_t n = std::min({ZeroForcePacket(r, packet, sizeof packet), r.tx.size(),
                               static_cast<size_t>(std::max<int16_t>(r.txLength, 0))});
    // Only the force values: the start byte, slots and toggle byte are zero in both, and a command
    // behind them stays.
    const size_t w = r.protocol == 1 ? ((r.imode & 4) ? 2u : 1u) : (r.mode == 0 ? 2u : 1u);
    const size_t forces = std::min(n, 1 + w * r.axisCount);
    for (size_t k = 1; k < forces; ++k) r.tx[k] = 0;
}

void ClosePort(ImcRecord &r) {
    if (r.port == -1) return;
    // A port given up on a fault may still reach the motors: their last force is zero, not the
    // push of the packet before the fault.
    if (r.Ready()) {
        // A renegotiation that failed may have left the line at 9600 while the controller still
        // listens at its configured rate, or the other way round.
        if (LLC_SerialSetBaud(r.port, r.atWakeUpRate ? "9600" : r.baudText) == -1) {
            r.port = -1; // refused: the serial line closed the handle
            return;
        }
        uint8_t packet[1 + 2 * 2 * kCountMax + 1];
        size_t n = ZeroForcePacket(r, packet, sizeof packet);
        if (n > 0) LLC_SerialWrite(r.port, packet, static_cast<uint16_t>(n));
    }
    LLC_SerialClose(r.port);
    r.port = -1;
}

void StopOtherControllers(ImcState &s, const ImcRecord &recovering) {
    for (int c = 0; c < s.imcCount && c < kControllers; ++c) {
        ImcRecord &r = s.imc[c];
        if (&r == &recovering || !r.Ready() || r.port == -1 || r.strayBefore || r.strayAfter) continue;
        uint8_t packet[1 + 2 * 2 * kCountMax + 1];
        const size_t n = ZeroForcePacket(r, packet, sizeof packet);
        if (n == 0 || LLC_SerialWrite(r.port, packet, static_cast<uint16_t>(n)) != static_cast<int>(n))
            continue;
        // A packet still unanswered (this controller is read later in the tick) is answered first.
        (r.pending != 0 ? r.strayAfter : r.strayBefore) = static_cast<uint16_t>(n);
    }
}

void DropStrayReply(ImcRecord &r, bool before) {
    uint16_t &n = before ? r.strayBefore : r.strayAfter;
    if (n == 0) return;
    uint8_t answer[1 + 2 * 2 * kCountMax + 1];
    LLC_SerialRead(r.port, answer, std::min<uint16_t>(n, sizeof answer));
    n = 0;
}

void SetReadTimeout(ImcRecord &r, int milliseconds) {
    if (milliseconds < 0) milliseconds = kDefaultTimeoutMs;
    if (LLC_SerialSetTimeout(r.port, static_cast<uint16_t>(std::min(milliseconds, 65535))) == -1) r.port = -1;
}

void Wait(int milliseconds) {
    timespec t{milliseconds / 1000, (milliseconds % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0) {
    }
}

int OpenAndPulseDtr(ImcRecord &r, const PortOpenNumbers &n) {
    r.port = LLC_SerialConnect(r.portName, "9600", "NONE", "8", "1");
    if (r.port == -1) {
        RecordServerError(n.connect, "%s(LLC_SerialConnect(%s))", n.call, LLC_SerialConnectFailure());
        return 0;
    }
    for (uint16_t state : {1, 0}) {
        if (LLC_SerialSetDTR(r.port, state) != 1) {
            r.port = -1; // a refused setting closed the port
            RecordServerError(state ? n.dtrHigh : n.dtrLow, "%s(LLC_SerialSetDTR %u failed)", n.call,
                              static_cast<unsigned>(state));
            return 0;
        }
        Wait(500);
    }
    return 1;
}

// The largest packet: a start byte, two bytes for 255 axes and 255 valuators, a toggle byte, a command.
constexpr uint8_t kZeros[1 + 2 * 2 * kCountMax + 1 + 4] = {};

bool ResendAndResync(ImcState &s, ImcRecord &r, uint8_t start) {
    StopOtherControllers(s, r);
    SetReadTimeout(r, kDefaultTimeoutMs);
    const uint16_t length = static_cast<uint16_t>(std::max<int16_t>(r.txLength, 0));
    LLC_SerialWrite(r.port, kZeros, std::min<uint16_t>(length, sizeof kZeros));
    ZeroForcesOfLastPacket(r);
    LLC_SerialWrite(r.port, r.tx.data(), length);
    // Only a reply behind the start byte counts: the bytes of the first read were no reply.
    r.rxCount = 0;
    if (length > 0 && SyncOn(r, start, &r.rx[0])) {
        int n = LLC_SerialRead(r.port, r.rx.data() + 1, static_cast<uint16_t>(length - 1));
        r.rxCount = static_cast<int16_t>(1 + std::max(n, 0));
    }
    return r.rxCount >= r.txLength;
}

void BackInStep(ImcRecord &r) {
    r.outOfStep = 0;
    r.rxCount = 0;
    SetReadTimeout(r, kDefaultTimeoutMs);
    r.pending = 0;
}

int16_t ForceOf(const DeviceFrame &frame, size_t record) {
    double f = frame.ForceOut(record);
    if (!std::isfinite(f)) return 0;
    f = std::trunc(f);
    return static_cast<int16_t>(std::clamp(f, -32768.0, 32767.0));
}

void AddRawDelta(DeviceFrame &frame, size_t record, int newRaw, int oldRaw, bool sixteenBits) {
    auto records = frame.Records();
    if (record >= records.size()) return;
    int delta = sixteenBits ? static_cast<int16_t>(newRaw - oldRaw) : static_cast<int8_t>(newRaw - oldRaw);
    records[record].rawPos += delta;
}

bool SyncOn(ImcRecord &r, uint8_t want, uint8_t *byte) {
    // A line that trickles noise would otherwise keep each read just inside its time-out.
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (int n = 0; n < kSyncBytesMax; ++n) {
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > kSyncSecondsMax) return false;
        if (LLC_SerialRead(r.port, byte, 1) != 1) return false;
        if (*byte == want) return true;
    }
    return false;
}

void ResetRunState(ImcState &s, ImcRecord &r, size_t readings) {
    r.rxCount = 0;
    r.pending = 0;
    r.dmoState = r.dmoSetting = 0;
    r.pktWatchdogState = r.encWatchdogState = 0;
    r.outOfStep = 0;
    r.atWakeUpRate = false;
    r.strayBefore = r.strayAfter = 0;
    s.writeCount = 0;
    r.raw16.assign(readings, 0);
    r.raw8.assign(readings, 0);
    r.rx.assign(2 * readings + 10, 0);
    r.tx.assign(2 * readings + 10, 0);
    r.txLength = 0;
}

} // namespace imc

namespace {

using namespace imc;

// How long the line must stay quiet before a goodbye, and how many answers are read meanwhile.
constexpr int kQuietMs = 20;
constexpr int kQuietReadsMax = 50;

constexpr uint8_t kWakeUp[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFE, 0x00, 0x00, 0xA5};

void CommandFrame(uint8_t *frame, uint8_t command, uint8_t value) {
    const uint8_t bytes[6] = {0xFE, 0x00, 0x00, command, 0x01, value};
    uint8_t check = 0;
    for (int k = 0; k < 6; ++k) {
        frame[k] = bytes[k];
        check ^= bytes[k];
    }
    frame[6] = check;
}

int SendCommand(ImcRecord &r, uint8_t command, uint8_t value) {
    uint8_t frame[7];
    CommandFrame(frame, command, value);
    return LLC_SerialWrite(r.port, frame, sizeof frame) == 7 ? 1 : 0;
}

// Record indexes follow the controllers in order; the server's tables follow the totals.
void Relayout(ImcState &s) {
    uint16_t axes = 0, toggles = 0, valuators = 0;
    for (int c = 0; c < s.imcCount && c < kControllers; ++c) {
        ImcRecord &r = s.imc[c];
        r.firstAxis = axes;
        r.firstToggle = toggles;
        r.firstValuator = valuators;
        axes = static_cast<uint16_t>(axes + r.axisCount);
        toggles = static_cast<uint16_t>(toggles + r.toggleCount);
        valuators = static_cast<uint16_t>(valuators + r.valuatorCount);
    }
    s.sumAxes = axes;
    s.sumToggles = toggles;
    s.sumValuators = valuators;
}

// Valuator records follow all axis records. Set again after every negotiation, since a later
// controller's axis count moves them.
void PlaceValuators(ImcState &s) {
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
    uint16_t *field = type == 4   ? &r.axisCount
                      : type == 6 ? &r.valuatorCount
                      : type == 8 ? &r.toggleCount
                                  : nullptr;
    if (field == nullptr) return v;
    if (counts == Counts::Keep) {
        if (*field != v) {
            RecordServerError(6030, "Parse_FE(controller changed its count: type %d value %d, was %d)", type,
                              v, *field);
            return 0;
        }
        return v;
    }
    *field = v;
    Relayout(s);
    PF_ALL.numAxes = s.sumAxes;
    PF_ALL.numValuators = s.sumValuators;
    PF_ALL.numToggles = s.sumToggles;
    if (!Alloc_TandA()) {
        RecordServerError(0, "Parse_FE(Alloc_T&A failed)");
        return 0;
    }
    return v;
}

// ---- Configuration keys.

bool Flag(const char *word, bool numbers, uint16_t &out) {
    if (!std::strcmp(word, "ON") || !std::strcmp(word, "TRUE") || (numbers && !std::strcmp(word, "1"))) {
        out = 1;
        return true;
    }
    if (!std::strcmp(word, "OFF") || !std::strcmp(word, "FALSE") || (numbers && !std::strcmp(word, "0"))) {
        out = 0;
        return true;
    }
    return false;
}

bool IsDigitWord(const char *word) {
    return word[0] >= '0' && word[0] <= '7' && word[1] == '\0';
}

int ImcLine(ImcState &s, const LineTokens &l, long index, ConfigReply &reply) {
    if (index < 0 || index >= kControllers || index >= static_cast<long>(AxisRecords().size())) {
        RecordServerError(6002, "IMC_Parse(IMC index %ld out of range)", index);
        return 0;
    }
    ImcRecord &r = s.imc[index];
    if (l.IsQuery())
        return reply.AnswerShort("%s  %s %d %d %d %d", l.key, r.portName, r.baud, r.axisCount, r.toggleCount,
                                 r.valuatorCount);
    if (index > s.imcCount) {
        RecordServerError(6001, "IMC_Parse(IMC's Out of Order)");
        return 0;
    }
    // The open controllers' buffers and record indexes were sized and placed for the negotiated
    // layout, which the servo tick uses as it stands; a new one waits for the next open.
    if (PF_ALL.deviceInitialized) {
        RecordServerError(6513, "IMC_Parse(IMC%ld not changed: the device is open)", index);
        return 0;
    }
    // Everything is checked before anything changes.
    if (std::strlen(l.values[0]) > kPortNameMax) {
        RecordServerError(6005, "IMC_Parse(port name %.40s longer than %zu characters)", l.values[0],
                          kPortNameMax);
        return 0;
    }
    if (LLC_SerialRemoteRefuses(l.values[0])) {
        RecordServerError(
            6007, "IMC_Parse(port %.40s is not open to remote clients; the host allows it with --allow-port)",
            l.values[0]);
        return 0;
    }
    if (l.count > 1 && std::strlen(l.values[1]) > kBaudTextMax) {
        RecordServerError(6006, "IMC_Parse(baud %.40s longer than %zu characters)", l.values[1],
                          kBaudTextMax);
        return 0;
    }
    long counts[3] = {};
    for (int k = 0; k < 3 && 2 + k < l.count; ++k) {
        counts[k] = LineInteger(l.values[2 + k]);
        if (counts[k] < 0 || counts[k] > kCountMax) {
            RecordServerError(6004, "IMC_Parse(IMC count %.40s outside 0 .. %ld)", l.values[2 + k],
                              kCountMax);
            return 0;
        }
    }
    if (index == s.imcCount) ++s.imcCount;
    std::snprintf(r.portName, sizeof r.portName, "%s", l.values[0]);
    if (l.count < 2) return 1;
    std::snprintf(r.baudText, sizeof r.baudText, "%s", l.values[1]);
    r.baud = static_cast<int32_t>(LineInteger(r.baudText));
    uint16_t *fields[3] = {&r.axisCount, &r.toggleCount, &r.valuatorCount};
    for (int k = 0; k < 3; ++k) {
        if (2 + k >= l.count) return 1;
        *fields[k] = static_cast<uint16_t>(counts[k]);
    }
    Relayout(s);
    PF_ALL.numAxes = s.sumAxes;
    PF_ALL.numToggles = s.sumToggles;
    PF_ALL.numValuators = s.sumValuators;
    if (!Alloc_TandA()) {
        RecordServerError(6079, "IMC_Parse(Alloc_T&A failed)");
        return 0;
    }
    return 1;
}

// A controller an "IMC" line has defined.
bool DefinedController(const ImcState &s, long index) {
    return index >= 0 && index < s.imcCount && index < kControllers;
}

struct IndexedKeyRule {
    const char *prefix;
    const char *noIndex; // message when the index is missing
    uint16_t noIndexNumber;
};

// The index after the key's letters: 1-based in files before version 2 when the line sets a value.
bool KeyIndex(const LineTokens &l, const IndexedKeyRule &rule, long &index) {
    const char *digits = l.key + std::strlen(rule.prefix);
    if (*digits == '\0') {
        RecordServerError(rule.noIndexNumber, "%s", rule.noIndex);
        return false;
    }
    index = LineInteger(digits);
    if (PF_ALL.version < 1.999 && !l.IsQuery()) --index;
    return true;
}

int IMC_Parse(DeviceChannel &dc, const LineTokens &l, ConfigReply &reply) {
    ImcState &s = DriverState<ImcState>(dc);
    ClassicNumbers numbers;
    if (l.key == nullptr) return 1;
    auto starts = [&](const char *prefix) { return std::strncmp(l.key, prefix, std::strlen(prefix)) == 0; };
    long index = 0;

    if (starts("IMC")) {
        if (!KeyIndex(l, {"IMC", "IMC_Parse(IMC needs index)", 6000}, index)) return 0;
        return ImcLine(s, l, index, reply);
    }
    if (starts("FIFO")) {
        if (!KeyIndex(l, {"FIFO", "IMC_Parse(FIFO needs IMC index)", 6506}, index)) return 0;
        if (!DefinedController(s, index)) {
            RecordServerError(6003, "IMC_Parse(FIFO index %ld out of range)", index);
            return 0;
        }
        ImcRecord &r = s.imc[index];
        if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.fifo);
        r.fifo = static_cast<int16_t>(std::clamp(LineInteger(l.values[0]), -32768L, 32767L));
        return 1;
    }
    if (std::strcmp(l.key, "DMO") == 0) {
        if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, s.imc[0].dmoState);
        uint16_t v;
        if (Flag(l.values[0], true, v))
            for (int c = 0; c < s.imcCount && c < kControllers; ++c) s.imc[c].dmoSetting = v;
        return 1;
    }

    // The per-controller options reach only a controller the device has: an index beyond them
    // would otherwise land on another controller, or on none, without a word.
    static const IndexedKeyRule kOptions[] = {
        {"PktWatchdog", "IMC_Parse(PktWatchdog needs IMC index)", 6507},
        {"Nub", "IMC_Parse(Nub needs IMC index)", 6508},
        {"Mode", "IMC_Parse(Mode needs IMC index)", 6509},
        {"IMode", "IMC_Parse(IMCMode needs IMC index)", 6580},
        {"EncWatchdog", "IMC_Parse(EncWatchdog needs IMC index)", 6511},
        {"TRGThresh", "IMC_Parse(TRGThresh needs IMC index)", 6512},
    };
    for (const IndexedKeyRule &rule : kOptions) {
        if (!starts(rule.prefix)) continue;
        if (!KeyIndex(l, rule, index)) return 0;
        if (!DefinedController(s, index)) {
            RecordServerError(6514, "IMC_Parse(%s index %ld out of range)", rule.prefix, index);
            return 0;
        }
        ImcRecord &r = s.imc[index];
        const char *p = rule.prefix;
        // The packet format was negotiated at the open and the tick's buffers sized for it; a new
        // one would reach the controller only at the next renegotiation.
        const bool format = !std::strcmp(p, "Mode") || !std::strcmp(p, "IMode");
        if (format && !l.IsQuery() && PF_ALL.deviceInitialized) {
            RecordServerError(6513, "IMC_Parse(%s%ld not changed: the device is open)", p, index);
            return 0;
        }
        if (!std::strcmp(p, "PktWatchdog")) {
            if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.pktWatchdog);
            Flag(l.values[0], false, r.pktWatchdog);
        } else if (!std::strcmp(p, "Nub")) {
            if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.nub);
            Flag(l.values[0], true, r.nub);
        } else if (!std::strcmp(p, "Mode")) {
            if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.mode);
            if (!IsDigitWord(l.values[0])) {
                RecordServerError(6510, "IMC_Parse(bad mode %.40s)", l.values[0]);
                return 0;
            }
            r.mode = static_cast<uint16_t>(l.values[0][0] - '0');
        } else if (!std::strcmp(p, "IMode")) {
            if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.imode);
            if (!IsDigitWord(l.values[0])) {
                RecordServerError(6581, "IMC_Parse(bad IMCMode %.40s)", l.values[0]);
                return 0;
            }
            r.imode = static_cast<uint16_t>(l.values[0][0] - '0');
        } else if (!std::strcmp(p, "EncWatchdog")) {
            if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.encWatchdog);
            Flag(l.values[0], false, r.encWatchdog);
        } else {
            if (l.IsQuery()) return reply.AnswerShort("%s  %f", l.key, r.trgThresh);
            r.trgThresh = LineNumber(l.values[0]);
        }
        return 1;
    }
    return 1;
}

// ---- Start-up and reconnection.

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
        if (st.command % 2 == 0 && st.command <= 8) send = value;
        if (st.command == 9) send = static_cast<uint8_t>(r.imode);
        if (st.command == 10) send = static_cast<uint8_t>(baudCode);
        if (!SendCommand(r, st.command, send) && st.writeNumber != 0) {
            RecordServerError(st.writeNumber, "%s", st.writeMessage);
            return 0;
        }
        int reply = Parse_FE(s, i, counts);
        if (ServerErrorPending()) {
            RecordServerError(st.replyNumber, "%s(Parse_FE Failed)", who);
            return 0;
        }
        value = static_cast<uint8_t>(reply);
    }
    return 1;
}

int WriteControllers(ImcState &s, const DeviceFrame &frame);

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
    r.atWakeUpRate = true;
    LLC_SerialRead(r.port, rest, 3);
    if (!SendCommand(r, 1, 0)) {
        RecordServerError(6059, "IMC_Reconnect(LLC_SerialWrite failed)");
        return 0;
    }
    if (!SyncOn(r, 0xFE, &byte)) {
        ClosePort(r);
        RecordServerError(6058, "IMC_Reconnect(bad number device return packet)");
        return 0;
    }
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
    if (!Negotiate(s, i, "IMC_Reconnect", kSteps, 9, rest[4], code, Counts::Keep)) return 0;
    if (LLC_SerialSetBaud(r.port, r.baudText) != 1) {
        r.port = -1;
        RecordServerError(6029, "IMC_Reconnect(LLC_SerialSetBaud failed baud=%s)", r.baudText);
        return 0;
    }
    r.atWakeUpRate = false;
    return 1;
}

// ---- The servo tick's writer and reader.

// Runs in the servo tick: no allocation; the write blocks only until the port takes the bytes.
int WriteControllers(ImcState &s, const DeviceFrame &frame) {
    for (int i = 0; i < s.imcCount && i < kControllers; ++i) {
        ImcRecord &r = s.imc[i];
        if (!r.Ready()) continue; // not yet initialised
        if (r.protocol == 0) {
            if (!IMC_Write_Old(s, i, frame)) {
                RecordServerError(6055, "IMC_Write(IMC_Write_Old failed)");
                return 0;
            }
            continue;
        }
        const bool wide = (r.imode & 4) != 0;
        uint8_t *tx = r.tx.data();
        size_t n = 0;
        tx[n++] = 0xFF;
        for (uint16_t j = 0; j < r.axisCount; ++j) {
            int v = ForceOf(frame, static_cast<size_t>(r.firstAxis) + j);
            if (wide) {
                v = std::clamp(v, -4095, 4095);
                tx[n++] = static_cast<uint8_t>((v >> 8) & 0xFF);
                tx[n++] = static_cast<uint8_t>(v & 0xFF);
            } else {
                tx[n++] = static_cast<uint8_t>(std::clamp(v >> 5, -127, 127));
            }
        }
        if (r.imode & 2)
            for (uint16_t k = 0; k < r.valuatorCount; ++k) {
                tx[n++] = 0;
                if (wide) tx[n++] = 0;
            }
        if (r.imode & 1) tx[n++] = 0;
        r.pending = 8;
        uint8_t command = 0;
        if (r.dmoSetting != r.dmoState) {
            command = r.dmoSetting ? 0x16 : 0x17;
            r.pending = r.dmoSetting ? 2 : 3;
            r.dmoState = r.dmoSetting;
        } else if (r.pktWatchdog != r.pktWatchdogState) {
            command = r.pktWatchdog ? 0x12 : 0x13;
            r.pending = r.pktWatchdog ? 4 : 5;
        } else if (r.encWatchdog != r.encWatchdogState) {
            command = r.encWatchdog ? 0x14 : 0x15;
            r.pending = r.encWatchdog ? 6 : 7;
        }
        if (command != 0) {
            tx[n++] = 0xFE;
            tx[n++] = 0x00;
            tx[n++] = 0x00;
            tx[n++] = command;
        }
        r.txLength = static_cast<int16_t>(n);
        LLC_SerialWrite(r.port, tx, static_cast<uint16_t>(n));
    }
    ++s.writeCount;
    return 1;
}

int IMC_Write(DeviceChannel &dc, const DeviceFrame &frame) {
    return WriteControllers(DriverState<ImcState>(dc), frame);
}

// Brings a controller whose reply was short or misframed back into step: zeros, the packet again,
// a resynchronisation on the start byte, and a renegotiation when that is not enough. 1 when the
// reply in rx can be taken apart, 2 when this tick's reply is skipped, 0 after a recorded failure.
int Recover(ImcState &s, int i) {
    ImcRecord &r = s.imc[i];
    if (ResendAndResync(s, r, r.tx[0])) return 1;
    r.outOfStep = 1;
    if (!IMC_Reconnect(s, i)) {
        RecordServerError(0, "IMC_Read leaving- (IMC_Reconnect Failed)");
        return 0;
    }
    BackInStep(r);
    return 2;
}

int ReadValue(const uint8_t *rx, size_t &p, bool wide) {
    int v = wide ? static_cast<int16_t>(rx[p] << 8 | rx[p + 1]) : static_cast<int8_t>(rx[p]);
    p += wide ? 2 : 1;
    return v;
}

int ReadOld(int i);
int ReadCurrent(int i);

// Runs in the servo tick: no allocation; blocks only on the serial line's read time-out.
int IMC_Read(DeviceChannel &dc, DeviceFrame &frame) {
    ImcState &s = DriverState<ImcState>(dc);
    if (s.opened == 0) {
        RecordServerError(0, "IMC_Read leaving- not opened)");
        return 0;
    }
    for (int i = 0; i < s.imcCount && i < kControllers; ++i) {
        ImcRecord &r = s.imc[i];
        if (!r.Ready()) continue;
        DropStrayReply(r, true);
        if (r.protocol == 0) {
            if (!IMC_Read_Old(s, i, frame)) {
                RecordServerError(6054, "IMC_Read(IMC_Read_Old failed)");
                return 0;
            }
            DropStrayReply(r, false);
            continue;
        }
        const uint16_t length = static_cast<uint16_t>(std::max<int16_t>(r.txLength, 0));
        r.rxCount = static_cast<int16_t>(LLC_SerialRead(r.port, r.rx.data(), length));
        if (frame.generic0 != 0 && !frame.generic0Taken) {
            r.rx[0] = 0xEF;
            frame.generic0Taken = true;
        }
        if (r.rxCount < r.txLength || r.rx[0] != 0xFF) {
            int recovered = Recover(s, i);
            if (recovered == 0) return 0;
            if (recovered == 2) continue;
        }
        const bool wide = (r.imode & 4) != 0;
        const uint8_t *rx = r.rx.data();
        size_t p = 1;
        for (uint16_t j = 0; j < r.axisCount; ++j) {
            int v = ReadValue(rx, p, wide);
            if (wide) {
                AddRawDelta(frame, static_cast<size_t>(r.firstAxis) + j, v, r.raw16[j], true);
                r.raw16[j] = static_cast<int16_t>(v);
            } else {
                AddRawDelta(frame, static_cast<size_t>(r.firstAxis) + j, v, r.raw8[j], false);
                r.raw8[j] = static_cast<int8_t>(v);
            }
        }
        if (r.imode & 2)
            for (uint16_t k = 0; k < r.valuatorCount; ++k) {
                const size_t at = static_cast<size_t>(r.axisCount) + k;
                int v = ReadValue(rx, p, wide);
                if (wide) {
                    AddRawDelta(frame, static_cast<size_t>(r.firstValuator) + k, v, r.raw16[at], true);
                    r.raw16[at] = static_cast<int16_t>(v);
                } else {
                    AddRawDelta(frame, static_cast<size_t>(r.firstValuator) + k, v, r.raw8[at], false);
                    r.raw8[at] = static_cast<int8_t>(v);
                }
            }
        if (r.imode & 1) {
            const uint8_t bits = rx[p++];
            if (r.toggleCount <= r.toggleCursor) r.toggleCursor = 0;
            const int group = std::min(8, r.toggleCount - r.toggleCursor);
            // The cursor counts within this controller's toggles, which start at firstToggle.
            for (int b = 0; b < group; ++b)
                frame.SetToggle(static_cast<size_t>(r.firstToggle) + r.toggleCursor + b,
                                (bits >> (7 - b)) & 1);
            r.toggleCursor = static_cast<uint16_t>(r.toggleCursor + 8);
        }
        r.rxCount = static_cast<int16_t>(r.rxCount - static_cast<int>(p));
        if (r.pending >= 2 && r.pending <= 7) {
            r.rxCount = static_cast<int16_t>(r.rxCount - 4);
            if (r.pending == 4 || r.pending == 5) r.pktWatchdogState = r.pending == 4;
            if (r.pending == 6 || r.pending == 7) r.encWatchdogState = r.pending == 6;
        } else if (r.pending != 8) {
            r.rxCount = 0;
            r.outOfStep = 1;
        }
        r.pending = 0;
        if (r.rxCount != 0) r.outOfStep = 1;
        DropStrayReply(r, false);
    }
    return 1;
}

uint16_t IMC_Native(DeviceChannel &, uint16_t, uint16_t) {
    return 1;
} // the server runs every control itself

// Every controller hears its goodbye, whatever happened to the one before it: a controller left
// without one keeps its motors enabled.
int IMC_Close(DeviceChannel &dc) {
    ImcState &s = DriverState<ImcState>(dc);
    int ok = 1;
    for (int i = 0; i < s.imcCount && i < kControllers; ++i) {
        ImcRecord &r = s.imc[i];
        if (r.protocol == 0) {
            if (!IMC_Close_Old(s, i)) ok = 0;
            continue;
        }
        // A goodbye right behind a packet still unanswered would be taken for a command riding on
        // it: the answers (a stopped servo may leave several) are awaited until the line is quiet.
        if (r.pending != 0 && r.port != -1 && r.Ready()) {
            SetReadTimeout(r, kQuietMs);
            uint8_t answer[64];
            for (int k = 0;
                 k < kQuietReadsMax && r.port != -1 && LLC_SerialRead(r.port, answer, sizeof answer) > 0;)
                ++k;
            if (r.port != -1) SetReadTimeout(r, kDefaultTimeoutMs);
            r.pending = 0;
        }
        const uint8_t goodbye[7] = {0xFE, 0x00, 0x00, static_cast<uint8_t>(r.axisCount & 0xFF),
                                    0x00, 0x00, 0xFE};
        if (LLC_SerialWrite(r.port, goodbye, sizeof goodbye) != sizeof goodbye) {
            ClosePort(r);
            RecordServerError(6033, "IMC_Close(LLC_SerialWrite failed)");
            ok = 0;
            continue;
        }
        Wait(100);
        uint8_t answer[7];
        if (LLC_SerialRead(r.port, answer, 7) < 7) {
            ClosePort(r);
            RecordServerError(6034, "IMC_Close(bad return)");
            ok = 0;
            continue;
        }
        r.raw16.clear();
        r.raw8.clear();
        r.rx.clear();
        r.tx.clear();
        ClosePort(r);
    }
    return ok;
}

} // namespace

int DCImc() {
    auto dc = std::make_unique<DeviceChannel>();
    dc->initer = IMC_Init;
    dc->parser = IMC_Parse;
    dc->reader = IMC_Read;
    dc->writer = IMC_Write;
    dc->native = IMC_Native;
    dc->closer = IMC_Close;
    dc->priv = std::make_unique<ImcState>();
    DCInstallChannel(std::move(dc));
    return 1;
}
