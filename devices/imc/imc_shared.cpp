// The helpers both motion-controller protocols use: rates, zero-force packets, closing a port,
// the recovery of a misframed reply, and the decoding of raw readings.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "devices/device_channel.h"
#include "devices/imc/imc_state.h"
#include "devices/serial_line.h"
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

// Record indexes follow the controllers in order; the server's tables follow the totals.
bool Relayout(ImcState &s) {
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
    PF_ALL.numAxes = s.sumAxes;
    PF_ALL.numToggles = s.sumToggles;
    PF_ALL.numValuators = s.sumValuators;
    return Alloc_TandA() != 0;
}

} // namespace imc
