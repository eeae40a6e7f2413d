// The motion-controller driver's private block, shared by the current and the older protocol, and
// the helpers both protocols use.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/device_channel.h"

namespace imc {

constexpr int kControllers = 2;
constexpr size_t kPortNameMax = 15;
constexpr size_t kBaudTextMax = 11;
// Counts travel as one byte in the negotiation; larger ones cannot be a real controller's.
constexpr long kCountMax = 255;
// Bytes skipped while looking for a frame start before the line counts as babbling.
constexpr int kSyncBytesMax = 1000;
constexpr int kSyncSecondsMax = 3; // nor for longer than this
constexpr int kDefaultTimeoutMs = 1000;

// A controller. The serial handle is -1 whenever no port is open, so a stale handle is never
// written to once the port was closed (the number may already belong to another file).
struct ImcRecord {
    char baudText[kBaudTextMax + 1] = {};
    int32_t baud = 0;
    int32_t port = -1;
    char portName[kPortNameMax + 1] = {};
    int32_t pending = 0;
    int16_t fifo = 0;
    uint16_t axisCount = 0, firstAxis = 0;
    uint16_t toggleCount = 0, firstToggle = 0, toggleCursor = 0;
    uint16_t valuatorCount = 0, firstValuator = 0;
    uint16_t pktWatchdog = 1, encWatchdog = 1;
    uint16_t dmoState = 0, dmoSetting = 0;
    uint16_t pktWatchdogState = 0, encWatchdogState = 0;
    uint16_t trigger = 0;
    uint16_t outOfStep = 0;
    uint32_t lastStatusWrite = 0;
    std::vector<int16_t> raw16;
    std::vector<int8_t> raw8;
    std::vector<uint8_t> rx, tx; // sized by the initer; empty while the controller is not open
    int16_t rxCount = 0;
    int16_t txLength = 0;
    double trgThresh = 0;
    uint16_t nub = 0;
    uint16_t mode = 0;
    uint16_t imode = 0;
    uint16_t protocol = 0;
    // Set while the controller answers at the wake-up rate of 9600 during a renegotiation; else it
    // talks at baudText.
    bool atWakeUpRate = false;
    // Bytes of the answer to a zero-force packet sent while another controller was recovering,
    // dropped before (the packet was this controller's only one outstanding) or after its next reply.
    uint16_t strayBefore = 0, strayAfter = 0;
    bool Ready() const { return !tx.empty(); }
};

struct ImcState : DevicePrivate {
    ImcRecord imc[kControllers];
    uint16_t imcCount = 0;
    uint16_t sumAxes = 0, sumToggles = 0, sumValuators = 0;
    uint16_t opened = 0;
    uint32_t writeCount = 0;
    char deviceType[20] = {}; // the keyword the device was opened as; the older protocol decodes by it
    ImcState() = default;
    ImcState(const ImcState &) = delete;
    ImcState &operator=(const ImcState &) = delete;
    ~ImcState() override; // closes any port still open
};

// The code 0 .. 15 the controller is told for a rate, or -1 for a rate it cannot run at.
int BaudCode(long baud);

// Sets the force values of the last packet to 0: a packet sent again while the controller is out
// of step must not keep pushing a stick the driver can no longer see.
void ZeroForcesOfLastPacket(ImcRecord &r);
// Closes the controller's port (the serial layer's delay included) and forgets the handle. A
// controller that was driven gets a zero-force packet first, at the rate it was last talking.
void ClosePort(ImcRecord &r);
// Sends every other open controller a zero-force packet, once per recovery: while one controller
// is being brought back into step, the others must not keep their last push. Runs in the servo tick.
void StopOtherControllers(ImcState &s, const ImcRecord &recovering);
// Reads and drops the answer to a zero-force packet StopOtherControllers sent, when it stands
// before (before true) or after this controller's next reply. Runs in the servo tick.
void DropStrayReply(ImcRecord &r, bool before);
// Sets the read time-out (negative: the default); a refused setting closed the port.
void SetReadTimeout(ImcRecord &r, int milliseconds);
void Wait(int milliseconds);

// The start of a controller's wake-up: its port opened at 9600, then DTR high and low for 500 ms
// each. On failure records "<call>(LLC_SerialConnect failed)" or "<call>(LLC_SerialSetDTR 1|0
// failed)" with the numbers given and returns 0.
struct PortOpenNumbers {
    const char *call;
    uint16_t connect, dtrHigh, dtrLow;
};
int OpenAndPulseDtr(ImcRecord &r, const PortOpenNumbers &n);

// A reply that was short or misframed: zeros, the last packet again with its forces zeroed, and a
// resynchronisation on the start byte. True when a whole reply now stands in rx.
bool ResendAndResync(ImcState &s, ImcRecord &r, uint8_t start);
// Back in step after a renegotiation: nothing outstanding, replies read with the default time-out.
void BackInStep(ImcRecord &r);

// Force out of a record as the 16-bit integer the packets carry: truncated toward zero and
// saturated (a wrapped value would reverse the force), 0 for a record that does not exist.
int16_t ForceOf(const DeviceFrame &frame, size_t record);
// Adds the wrapped difference of a new raw reading to the record's rawPos.
void AddRawDelta(DeviceFrame &frame, size_t record, int newRaw, int oldRaw, bool sixteenBits);

// Reads single bytes until one equals want; false when a read fails or the line only babbles.
bool SyncOn(ImcRecord &r, uint8_t want, uint8_t *byte);

// Creates the controller's run-time buffers and resets its run-time state (both protocols).
void ResetRunState(ImcState &s, ImcRecord &r, size_t readings);

// Record indexes follow the controllers in order; the server's tables follow the totals. False when
// the tables could not be sized.
bool Relayout(ImcState &s);

} // namespace imc
