// Sending a request and taking its reply through the connection's transport.
#include "client/packet_exchange.h"

#include <time.h>

#include <cstring>

#include "client/status.h"
#include "protocol/packet_layout.h"
#include "protocol/transport.h"

namespace {
// Writes every byte. A failed write leaves the transport's message in the status; a server that
// takes nothing for about 2 s gets the caller's own message.
bool WriteAll(Haptic_ID *id, const uint8_t *packet, uint16_t length, const char *call) {
    switch (TransportWriteAll(id->transport, packet, length)) {
    case WriteOutcome::kDone: return true;
    case WriteOutcome::kFailed: return false;
    case WriteOutcome::kStalled:
        ZDC_SetError(id, kWriteStalled, "%s(Write stalled: the server takes no more bytes)", call);
        return false;
    }
    // Reached only if the outcome matches none of the cases; it counts as a failed write.
    return false;
}

void Idle(Haptic_ID *id) { id->pending = id->recvCount = id->expectedLen = 0; }

// After a reply timed out, the server may still answer the old request at any time: no later
// reply could be told from it, so the connection takes no more requests.
HAP_Status *Broken(Haptic_ID *id, const char *call) {
    return ZDC_SetError(id, kConnectionBroken, "%s(Connection broken: a reply did not come within %d ms)",
                        call, id->replyTimeoutMs);
}

HAP_Status *TimedOut(Haptic_ID *id) {
    Idle(id);
    id->broken = true;
    return ZDC_SetError(id, kReplyTimedOut, "ZDC_GetPacket(No reply from the server within %d ms)",
                        id->replyTimeoutMs);
}

int64_t NowMs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}
} // namespace

HAP_Status *ZDC_SendPacket(Haptic_ID *id, const uint8_t *packet, uint16_t length) {
    if (id->broken) return Broken(id, "ZDC_SendPacket");
    if (id->pending) return ZDC_SetError(id, 12503, "ZDC_SendPacket(Packets already pending)");
    if (length > kClientBufferSize) return ZDC_SetError(id, 12504, "ZDC_SendPacket(Packet length too long)");
    if (!WriteAll(id, packet, length, "ZDC_SendPacket")) return id->status;
    id->pending = 1;
    return id->status;
}

HAP_Status *ZDC_GetPacket(Haptic_ID *id, int blocking, const uint8_t **reply, int16_t *received) {
    if (reply) *reply = nullptr;
    if (id->broken) return Broken(id, "ZDC_GetPacket");
    if (!id->pending) return ZDC_SetError(id, 12507, "ZDC_GetPacket(No packets pending)");
    // Each blocking read waits at most the time-out; a reply that trickles in is bounded as a whole.
    const int64_t deadline = blocking && id->replyTimeoutMs > 0 ? NowMs() + id->replyTimeoutMs : 0;
    for (;;) {
        // One request is outstanding, so whatever arrives belongs to its reply.
        size_t room = kClientBufferSize - id->recvCount;
        long n = id->transport->read(id->transport, id->recvBuf + id->recvCount, room, blocking);
        if (n == kTransportTimedOut) return TimedOut(id);
        if (n < 0) return id->status;
        id->recvCount = static_cast<uint16_t>(id->recvCount + n);
        if (id->expectedLen == 0 && id->recvCount >= kPacketHeader) {
            id->expectedLen = Get16(id->recvBuf + 1, 0);
            if (id->expectedLen < kPacketFrame || id->expectedLen > kClientBufferSize) {
                uint16_t bad = id->expectedLen;
                Idle(id); // nothing after a bad length can be trusted
                return ZDC_SetError(id, 12539, "ZDC_GetPacket(Reply length %u outside 4 .. 1500)", bad);
            }
        }
        if (id->expectedLen && id->recvCount >= id->expectedLen) break;
        if (!blocking) return id->status;
        if (deadline && NowMs() >= deadline) return TimedOut(id);
        if (n == 0) { // a blocking read that brings nothing: no reply is coming
            Idle(id);
            return ZDC_SetError(id, 12540, "ZDC_GetPacket(No reply from the server)");
        }
    }
    const uint16_t length = id->expectedLen;
    Idle(id);
    if (received) *received = 1;
    if (id->recvBuf[0] == kPacketError) {
        id->recvBuf[length - 1] = '\0';
        const char *text = length > 8 ? reinterpret_cast<const char *>(id->recvBuf + 8) : "";
        std::snprintf(id->status->description, sizeof id->status->description, "%s", text);
        id->status->iserror = 1;
        id->status->number = length >= 6 ? static_cast<int16_t>(Get16(id->recvBuf + 4, 0)) : 0;
        return ZDC_Trail(id->status, "  :from ZDC_GetPacket(Server Error)");
    }
    if (reply) *reply = id->recvBuf;
    return id->status;
}

HAP_Status *ZDC_SendAndGetPacket(Haptic_ID *id, const uint8_t *packet, uint16_t length) {
    if (id->broken) return Broken(id, "ZDC_SendAndGetPacket");
    if (id->pending) return ZDC_SetError(id, 12505, "ZDC_SendAndGetPacket(Packet already pending)");
    if (length > kClientBufferSize)
        return ZDC_SetError(id, 12506, "ZDC_SendAndGetPacket(Exceded max packet length)");
    if (!WriteAll(id, packet, length, "ZDC_SendAndGetPacket")) return id->status;
    id->pending = 1;
    int16_t received = 0;
    if (Failed(ZDC_GetPacket(id, 1, nullptr, &received))) return ZDC_Trail(id->status, " :From ZDC_SendAndGetPacket ");
    return id->status;
}

// The payload starts at byte 3 and the frame adds 4 bytes in all: 1496 payload bytes make 1500,
// while 1497 return 1501 and leave sendBuf untouched.
uint16_t BuildRequest(Haptic_ID *id, uint8_t type, const void *payload, size_t payloadLength) {
    size_t length = payloadLength + kPacketFrame;
    if (length > kClientBufferSize) return static_cast<uint16_t>(kClientBufferSize + 1); // the send refuses it
    id->sendBuf[0] = type;
    if (payloadLength) std::memcpy(id->sendBuf + 3, payload, payloadLength);
    FinishPacket(id->sendBuf, static_cast<uint16_t>(length), 0);
    return static_cast<uint16_t>(length);
}

// The reply points into recvBuf, so it holds only until the next reply is read.
HAP_Status *ZDC_Exchange(Haptic_ID *id, uint16_t length, const uint8_t **reply) {
    if (Failed(ZDC_SendPacket(id, id->sendBuf, length))) return id->status;
    int16_t received = 0;
    return ZDC_GetPacket(id, 1, reply, &received);
}
