// StartComm, CommOnce, EndComm, the packet read and write steps, and the request handlers.
#include "protocol/packet_server.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string_view>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/framework/instance_removal.h"
#include "devices/device_channel.h"
#include "protocol/packet_layout.h"
#include "protocol/tick_messages.h"
#include "protocol/transport.h"
#include "server/config_parse.h"
#include "server/server_lifecycle.h"
#include "servo/client_budget.h"
#include "servo/config_reply.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/pf_time.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"
#include "servo/servo_iterate.h"
#include "servo/staged_work.h"

namespace {

// Serves at most one request per CommOnce call. Read1Packet gathers bytes in PF_ALL.packetIn until
// a whole frame is held, and Dispatch picks the handler by the type byte. The handler leaves its
// reply in packetOut and its size in packetOutLength; Write1Packet swaps in an error reply if one
// is due, drops the served request and sends. packetHandled carries the news from the read step to
// the write step that a request was dealt with. StartComm resets all this for a new session, and
// EndComm closes the transport.
bool packetHandled = false;
// Set after a bad length field or a failed send, and cleared by StartComm alone.
bool connectionBroken = false;

int Swap() {
    return PF_ALL.swapBytes;
}
uint16_t InLength() {
    return Get16(PF_ALL.packetIn + 1, Swap());
}
uint16_t In16(size_t at) {
    return Get16(PF_ALL.packetIn + at, Swap());
}

// Handlers may call this before doing their work: if the work then records an error, Write1Packet
// overwrites the acknowledgement with the error reply.
void ReplyAck() {
    std::memcpy(PF_ALL.packetOut, PF_ALL.acknowledgement, 4);
    PF_ALL.packetOutLength = 4;
}

// The length a peer wrote into the frame. Initialize has a fixed length of 6, so its length field
// is recognised in either order; that is how a peer of the other byte order gets to connect at all.
uint16_t FrameLength() {
    if (PF_ALL.packetIn[0] == kPacketInitialize) {
        // Read without swapping, because swapBytes is not settled until Packet_Initialize has seen
        // the magic number. A 6 from a peer of the other order reads as 0x0600, which is 1536, and
        // would otherwise be taken for the length.
        uint16_t raw = Get16(PF_ALL.packetIn + 1, 0);
        if (raw == 6 || raw == Swap16(6)) return 6;
    }
    return InLength();
}

void BuildErrorReply() {
    PF_Server &s = PF_ALL;
    uint32_t length = s.errorLength; // bounded by the error record so that the reply fits the client
    uint8_t *out = s.packetOut;
    // Type at 0, length at 1, the failed request's type at 3, error number at 4, text length at 6,
    // text from 8, then the trailer. That is 9 bytes around the text, so a 5-byte text makes a
    // 14-byte reply.
    out[0] = kPacketError;
    out[3] = s.packetIn[0];
    Put16(out + 4, s.errorNumber, Swap());
    Put16(out + 6, static_cast<uint16_t>(length), Swap());
    std::memcpy(out + 8, s.errorText, length);
    FinishPacket(out, static_cast<uint16_t>(length + 9), Swap());
    s.packetOutLength = static_cast<uint16_t>(length + 9);
    // An error that IsErrorNumber accepts stays recorded after it is reported, so later requests
    // are answered with it too for as long as the flag stands. Other entries are cleared once they
    // have been put in a reply.
    if (!(s.errorFlag && IsErrorNumber(s.errorNumber))) ClearServerError();
}

struct Handler {
    uint8_t type;
    int (*handle)();
    const char *failure;
    // Counts the whole frame, header and trailer included. Packet_AddDSV reads four 16-bit fields
    // at 3, 5, 7 and 9, so with the trailer at 11 it needs 12.
    size_t minimumLength;
};

const Handler kHandlers[] = {
    {kPacketInitialize, Packet_Initialize, "Read1Packet(Packet_Initialize failed)", 6},
    {kPacketSetup, Packet_Setup, "Read1Packet(Packet_Setup failed)", 4},
    {kPacketInstantiate, Packet_Instantiate, "Read1Packet(Packet_Instantiate failed)", 4},
    {kPacketDeInstantiate, Packet_DeInstantiate, "Read1Packet(Packet_DeInstantiate failed)", 6},
    {kPacketPoke, Packet_Poke, "Read1Packet(Packet_Poke failed)", 5},
    {kPacketPeek, Packet_Peek, "Read1Packet(Packet_Peek failed)", 5},
    {kPacketTerminate, Packet_Terminate, "Read1Packet(Packet_Terminate failed)", 4},
    {kPacketDrive, Packet_Drive, "Read1Packet(Packet_Drive failed)", 4},
    {kPacketUnits, Packet_Units, "Read1Packet(Packet_Units failed)", 5},
    {kPacketAddDSV, Packet_AddDSV, "Read1Packet(Packet_AddDSV failed)", 12},
    {kPacketRemoveDSV, Packet_RemoveDSV, "Read1Packet(Packet_RemoveDSV failed)", 8},
    {kPacketLoadSample, Packet_LoadSample, "Read1Packet(Packet_LoadSample failed)", 11},
    {kPacketStartControl, Packet_StartControl, "Read1Packet(Packet_StartControl failed)", 8},
};

const Handler *FindHandler(uint8_t type) {
    for (const Handler &h : kHandlers)
        if (h.type == type) return &h;
    return nullptr;
}

void Dispatch() {
    const Handler *h = FindHandler(PF_ALL.packetIn[0]);
    if (!h) {
        RecordServerError(3000, "Read1Packet(Invalid Packet)");
        return;
    }
    // Handlers read their fixed fields without checking the length themselves, so this test must
    // come before the call. A new handler needs a matching minimum in the table.
    if (InLength() < h->minimumLength && PF_ALL.packetIn[0] != kPacketInitialize) {
        RecordServerError(3004, "Read1Packet(Packet of type %d too short: %d bytes)", h->type, InLength());
        return;
    }
    if (!h->handle()) RecordServerError(0, "%s", h->failure);
}

} // namespace

bool CommConnectionBroken() {
    return connectionBroken;
}

extern "C" ZANDREL_EXPORT int StartComm(void) {
    ServerLock lock;
    PF_Server &s = PF_ALL;
    // A device left open by an earlier session would keep its last force: leave it at zero first.
    if (s.deviceInitialized) DCClose();
    if (s.servoRunning || ServoDriverActive()) EndSI();
    ClearServerError();
    s.swapBytes = 0;
    s.alignment = 1;
    s.packetInCount = 0;
    s.packetOutLength = 0;
    s.errorRepliesOn = 1;
    s.servoRunning = 0;
    s.deviceInitialized = 0;
    s.deviceType[0] = s.servoDriver[0] = '\0';
    s.numAxes = s.numToggles = s.numValuators = s.axisRecordCount = 0;
    s.axes.clear();
    s.toggles.clear();
    s.instances.clear();
    RemoveCntlTypes();
    s.tickCount = s.overruns = 0;
    s.tickInProgress = 0;
    s.homeMode = kHomeNone;
    s.homeMask = 0;
    s.dmo = 0;
    s.cur = s.prev = 0;
    s.dt = 0;
    s.timerPeriod = 1.0;
    for (double &g : s.generic) g = 0;
    s.limitEnable = 0;
    s.version = 2.0f;
    // The unit system, thread priorities and sample tables stay: an application that opens its
    // in-process device again finds its tables. A host gives each client fresh ones itself.
    for (double &t : s.times) t = 0;
    // A new peer starts with its whole budget, less the sample tables it finds kept.
    ClientBudgetReset();
    if (const size_t kept = SampleStoreBytes(); kept <= ClientBudgetLimit()) ClientBudgetReserve(kept, "StartComm");
    s.channel.reset(); // a driver chosen but never opened: the next client chooses its own
    if (!PF_TimeCallbackInstalled()) s.timeCallback = nullptr;
    s.acknowledgement[0] = kPacketAck;
    FinishPacket(s.acknowledgement, 4, 0);
    packetHandled = false;
    connectionBroken = false;
    return 1;
}

extern "C" ZANDREL_EXPORT int EndComm(void) {
    ServerLock lock;
    PF_Server &s = PF_ALL;
    // Checked before the transport is touched, so when this fails there is still a connection to
    // carry the error reply.
    if (!RemoveCntlTypes()) {
        RecordServerError(0, "EndComm(RemoveCntlTypes failed)");
        return 0;
    }
    s.axes.clear();
    s.toggles.clear();
    s.axisRecordCount = 0;
    if (s.serverTransport) {
        Transport *t = s.serverTransport;
        // The record lets go of the transport before it is closed, so Write1Packet finds none and
        // sends nothing through a closed one.
        s.serverTransport = nullptr;
        if (!t->close(&t)) {
            RecordServerError(0, "EndComm(ZDCCloseServer failed)");
            return 0;
        }
    }
    return 1;
}

namespace {

bool WholeRequestHeld() {
    return PF_ALL.packetInCount >= kPacketHeader && PF_ALL.packetInCount >= FrameLength();
}

int ReadFailed(Transport *t) {
    RecordServerError(3025, "Read1Packet(ZDCReadServer failed)");
    RecordServerError(static_cast<uint16_t>(t->status->number), "Read1Packet(ZDCReadServer failed(%s)",
                      t->status->description);
    packetHandled = true;
    return 0;
}

// The request held in packetIn, once its bytes are there: checked, dispatched, its reply prepared.
int ServeHeldRequest() {
    PF_Server &s = PF_ALL;
    if (s.packetInCount < kPacketHeader) return 1;
    uint16_t length = FrameLength();
    if (length < kPacketFrame || length > kServerPacketMax) {
        // Nothing after a bad length field can be trusted as a frame boundary.
        RecordServerError(3001, "Read1Packet(Invalid packet length %d)", length);
        connectionBroken = true;
        s.packetInCount = 0;
        packetHandled = true;
        return 1;
    }
    if (s.packetInCount < length) return 1;
    s.packetOutLength = 0;
    try {
        Dispatch();
    } catch (const std::bad_alloc &) {
        // A request whose tables the process cannot hold ends as an error, which stops the servo
        // (zero force) until the server restarts; escaping, it would end the process with the
        // device's force standing.
        RecordServerError(3033, "Read1Packet(out of memory)");
    }
    packetHandled = true;
    return 1;
}

// The steps of CommOnce after the read: the COMM driver's tick, then the reply.
int TickAndReply() {
    if (std::strcmp(PF_ALL.servoDriver, "COMM") == 0 && PF_ALL.servoRunning && !ServoIterateOnce())
        RecordServerError(0, "CommOnce(ServoIterateOnce failed)");
    int ok = 1;
    if (!Write1Packet()) {
        RecordServerError(0, "CommOnce(Write1Packet failed)");
        ok = 0;
    }
    // The tick's messages are written here, since the tick writes to no stream; the report never
    // waits, so the lock held here cannot keep the servo waiting on a full stream.
    TickMessagesReport();
    return ok;
}

} // namespace

int Read1Packet() {
    PF_Server &s = PF_ALL;
    Transport *t = s.serverTransport;
    if (!t) {
        RecordServerError(3025, "Read1Packet(ZDCReadServer failed)");
        RecordServerError(3032, "Read1Packet(mpccst invalid)");
        packetHandled = true;
        return 0;
    }
    // A whole request may already be held from an earlier read.
    if (!WholeRequestHeld()) {
        long n = t->read(t, s.packetIn + s.packetInCount, kServerPacketMax - s.packetInCount, 1);
        if (n < 0) return ReadFailed(t);
        if (n == 0) return 1;
        s.packetInCount = static_cast<uint16_t>(s.packetInCount + n);
    }
    return ServeHeldRequest();
}

int CommOnceWaiting(bool *heard) {
    Transport *t;
    size_t room;
    if (heard) *heard = true;
    bool held;
    {
        ServerLock lock;
        t = PF_ALL.serverTransport;
        held = !t || WholeRequestHeld();
        room = kServerPacketMax - PF_ALL.packetInCount;
    }
    if (held) return CommOnce();
    // Only this thread reads requests, so the bytes can arrive while the servo keeps the lock.
    uint8_t bytes[kServerPacketMax];
    long n = t->read(t, bytes, room, 1);
    if (n == 0) { // the read's time-out: no request, so no COMM tick and no reply
        if (heard) *heard = false;
        return 1;
    }
    {
        ServerLock lock;
        if (n < 0) {
            ReadFailed(t);
            RecordServerError(0, "CommOnce(Read1Packet failed)");
        } else {
            std::memcpy(PF_ALL.packetIn + PF_ALL.packetInCount, bytes, static_cast<size_t>(n));
            PF_ALL.packetInCount = static_cast<uint16_t>(PF_ALL.packetInCount + n);
            ServeHeldRequest();
        }
        // Most requests stage nothing: their reply goes out under the same lock.
        if (StagedJobCount() == 0) return TickAndReply();
    }
    RunStagedWork(); // before the reply, which then carries the staged phase's failure
    ServerLock lock;
    return TickAndReply();
}

int Write1Packet() {
    PF_Server &s = PF_ALL;
    if (!packetHandled) return 1;
    packetHandled = false;
    if (s.errorFlag && s.errorRepliesOn) BuildErrorReply();
    // Keep any bytes of a following request that arrived with this one.
    uint16_t used = s.packetInCount >= kPacketHeader ? FrameLength() : s.packetInCount;
    if (used >= kPacketFrame && used < s.packetInCount) {
        std::memmove(s.packetIn, s.packetIn + used, s.packetInCount - used);
        s.packetInCount = static_cast<uint16_t>(s.packetInCount - used);
    } else {
        s.packetInCount = 0;
    }
    if (s.packetOutLength > 0 && s.serverTransport) {
        Transport *t = s.serverTransport;
        if (TransportWriteAll(t, s.packetOut, s.packetOutLength) != WriteOutcome::kDone) {
            RecordServerError(3026, "Write1Packet(ZDCWriteServer failed)");
            RecordServerError(static_cast<uint16_t>(t->status->number + 2000),
                              "Write1Packet(ZDC_Write ZDC_Write(%s)", t->status->description);
            connectionBroken = true;
        }
    }
    s.packetOutLength = 0;
    return 1;
}

extern "C" ZANDREL_EXPORT int CommOnce(void) {
    {
        ServerLock lock;
        if (!Read1Packet()) RecordServerError(0, "CommOnce(Read1Packet failed)");
    }
    // The request's staged phase: its big storage built with the lock let go, before the reply,
    // which then carries its failure. A caller that still holds the lock runs it when it lets go.
    RunStagedWork();
    ServerLock lock;
    return TickAndReply();
}

int Packet_Initialize() {
    PF_Server &s = PF_ALL;
    uint16_t magic = Get16(s.packetIn + 3, 0);
    if (magic == kByteOrderMagic)
        s.swapBytes = 0;
    else if (magic == Swap16(kByteOrderMagic))
        s.swapBytes = 1;
    else {
        RecordServerError(3002, "Packet_Initialize(Invalid Magic Number %x)", magic);
        return 0;
    }
    s.acknowledgement[0] = kPacketAck;
    FinishPacket(s.acknowledgement, 4, s.swapBytes);
    s.packetOut[0] = kPacketInitialize;
    Put16(s.packetOut + 3, kByteOrderMagic, 0);
    FinishPacket(s.packetOut, 6, s.swapBytes);
    s.packetOutLength = 6;
    return 1;
}

int Packet_Setup() {
    PF_Server &s = PF_ALL;
    uint16_t length = InLength();
    s.packetIn[length - 1] = '\0'; // the trailer ends the line
    s.packetOut[0] = kPacketSetup;
    FinishPacket(s.packetOut, 4, Swap());
    s.packetOutLength = 4;
    // The line is cut into tokens once, for the generic keys and the driver's alike. A driver's answer
    // to a query of its own key replaces the generic one, cut to what the client takes.
    const LineTokens line(reinterpret_cast<const char *>(s.packetIn + kPacketHeader));
    ConfigReply reply(reinterpret_cast<char *>(s.packetOut + kPacketHeader), kClientPacketMax - kPacketFrame);
    auto finish = [&] {
        if (reply.Length() == 0) return;
        FinishPacket(s.packetOut, static_cast<uint16_t>(reply.Length() + kPacketFrame), Swap());
        s.packetOutLength = static_cast<uint16_t>(reply.Length() + kPacketFrame);
    };
    int ok = PFConfigParse(line, reply);
    finish();
    if (!ok) {
        RecordServerError(0, "Packet_Setup(PFConfigParse failed)");
        return 0;
    }
    if (!s.deviceType[0]) return 1;
    int parsed = DCParse(line, reply);
    finish();
    if (!parsed) {
        RecordServerError(0, "Packet_Setup(DCParse failed)");
        return 0;
    }
    return 1;
}

int Packet_Instantiate() {
    PF_Server &s = PF_ALL;
    size_t codeLength = InLength() - kPacketFrame;
    const char *code = reinterpret_cast<const char *>(s.packetIn + 3);
    uint16_t t = FindCntlType(code, codeLength);
    if (t != kNoType) {
        const CntlLayout &l = *s.registry[t].layout;
        if (12 + l.format.size() + l.names.size() > kClientPacketMax) {
            RecordServerError(3003, "Packet_Instantiate(Control type %s too large for a reply)",
                              s.registry[t].code);
            return 0;
        }
    }
    InstantiateResult r;
    if (!Instantiate(code, codeLength, &r)) return 0;
    const std::string &format = r.layout->format, &names = r.layout->names;
    uint8_t *out = s.packetOut;
    out[0] = kPacketInstantiate;
    Put16(out + 3, r.typeIndex, Swap());
    Put16(out + 5, r.instanceIndex, Swap());
    Put16(out + 7, static_cast<uint16_t>(format.size()), Swap());
    std::memcpy(out + 9, format.data(), format.size());
    size_t at = 9 + format.size();
    Put16(out + at, static_cast<uint16_t>(names.size()), Swap());
    std::memcpy(out + at + 2, names.data(), names.size());
    s.packetOutLength = static_cast<uint16_t>(12 + format.size() + names.size());
    FinishPacket(out, s.packetOutLength, Swap());
    return 1;
}

int Packet_DeInstantiate() {
    PF_Server &s = PF_ALL;
    uint16_t index = In16(3);
    int ok = DeInstantiate(index);
    s.packetOut[0] = kPacketDeInstantiate;
    Put16(s.packetOut + 3, 0, Swap());
    Put16(s.packetOut + 4, index, Swap());
    FinishPacket(s.packetOut, 8, Swap());
    s.packetOutLength = 8;
    return ok;
}

int Packet_Poke() {
    ReplyAck();
    return Poke(PF_ALL.packetIn + 3, InLength() - kPacketFrame, Swap());
}

int Packet_Peek() {
    PF_Server &s = PF_ALL;
    size_t length = 0;
    s.packetOut[0] = kPacketPeek;
    // Peek writes straight into the reply payload, limited to what fits the client's packet less
    // its 4 frame bytes. The length is set only on success.
    if (!Peek(s.packetIn + 3, InLength() - kPacketFrame, Swap(), s.packetOut + 3,
              kClientPacketMax - kPacketFrame, &length))
        return 0;
    s.packetOutLength = static_cast<uint16_t>(length + kPacketFrame);
    FinishPacket(s.packetOut, s.packetOutLength, Swap());
    return 1;
}

int Packet_Terminate() {
    // The servo ends while the transport is still open, so a failure here can still be reported to
    // the client.
    if (!EndServo()) {
        RecordServerError(0, "Packet_Terminate(EndServo failed)");
        return 0;
    }
    if (!EndComm()) {
        RecordServerError(0, "Packet_Terminate(EndComm failed)");
        return 0;
    }
    // A completed terminate gets no reply, and turning error replies off keeps a recorded error
    // from producing one.
    PF_ALL.packetOutLength = 0;
    PF_ALL.errorRepliesOn = 0;
    return 1;
}

int Packet_Drive() {
    // Under the CLIENT driver each Drive packet runs one servo iteration, and the acknowledgement
    // is made ready after it. A failed iteration still returns 1; the recorded error is what
    // changes the reply.
    if (std::strcmp(PF_ALL.servoDriver, "CLIENT") == 0 && PF_ALL.servoRunning && !ServoIterateOnce())
        RecordServerError(0, "Packet_Drive(ServoIterateOnce failed)");
    ReplyAck();
    return 1;
}

int Packet_Units() {
    ReplyAck();
    uint8_t units = PF_ALL.packetIn[3];
    // A value above kUnitsNative is refused before the assignment, so the previous unit system
    // stays in force.
    if (units > kUnitsNative) {
        RecordServerError(3501, "Packet_Units(Invalid Unit type: %d)", units);
        return 0;
    }
    PF_ALL.unitSystem = units;
    return 1;
}

int Packet_AddDSV() {
    ReplyAck();
    return AddDSV(In16(3), In16(5), In16(7), In16(9));
}

int Packet_RemoveDSV() {
    ReplyAck();
    return RemoveDSV(In16(3), In16(5));
}

int Packet_StartControl() {
    ReplyAck();
    // Two 16-bit fields at 3 and 5 and the trailer at 7 give the minimum of 8 in the table.
    return StartControl(In16(3), In16(5));
}
