// The peek and poke batches: items queued by name, sent in one request, the peek's values handed
// out in queue order; and the single peek and poke over a packet connection.
#include <cstring>

#include "client/control_internal.h"
#include "client/packet_exchange.h"
#include "protocol/packet_layout.h"

namespace {

// A Peek request's frame and count byte.
constexpr size_t kPeekFixed = kPacketFrame + 1;
constexpr size_t kPokeRoom = kClientBufferSize - kPacketFrame - 1; // batch bytes a Poke request can carry

void EmptyPeekBatch(Haptic_ID *id) {
    id->peekCount = id->peekNext = 0;
    id->peekOffset = static_cast<uint16_t>(kPacketHeader + 1);
    id->peekReplyTaken = false;
}

// A sent batch stays until its last value is handed out; until then it takes no items and is not resent.
bool PeekBatchBusy(const Haptic_ID *id) { return id->pending || id->peekReplyTaken; }

// Bytes the Peek reply of the queued items takes.
size_t PeekReplyLength(const Haptic_ID *id) {
    size_t n = kPeekFixed;
    for (uint16_t i = 0; i < id->peekCount; ++i) n += kItemHeader + id->peekBatch[i].byteLength;
    return n;
}

// Takes the batch's reply if it has not been taken yet. *ready tells whether items can be handed out.
HAP_Status *TakePeekReply(Haptic_ID *id, int16_t blocking, bool *ready) {
    *ready = id->peekReplyTaken;
    if (id->peekReplyTaken || !id->pending) return id->status;
    const uint8_t *reply = nullptr;
    int16_t received = 0;
    if (Failed(ZDC_GetPacket(id, blocking, &reply, &received))) {
        // The server refused the batch: its values will never come, and resending would fail alike.
        if (received) EmptyPeekBatch(id);
        return id->status;
    }
    if (!received) return id->status;
    if (!reply || reply[0] != kPacketPeek || Get16(reply + 1, 0) < kPeekFixed || reply[3] != id->peekCount) {
        EmptyPeekBatch(id);
        return ZDC_SetError(id, kBadPeekReply, "ZDC_PeekGet(Malformed reply: not the values of the batch sent)");
    }
    id->peekReplyTaken = true;
    id->peekNext = 0;
    id->peekOffset = static_cast<uint16_t>(kPacketHeader + 1);
    *ready = true;
    return id->status;
}

// Copies item i, whose header starts at offset in recvBuf, after checking the header against the
// batch and the values against the reply's end. recvBuf may have been overwritten since the reply
// was taken, so nothing is trusted from an earlier check.
HAP_Status *HandOut(Haptic_ID *id, uint16_t i, size_t offset, void *values, uint16_t *byteLength) {
    const PeekItem &item = id->peekBatch[i];
    const uint8_t *r = id->recvBuf;
    size_t length = Get16(r + 1, 0);
    if (length > kClientBufferSize) length = kClientBufferSize;
    if (r[0] != kPacketPeek || offset + kItemHeader + item.byteLength + 1 > length ||
        Get16(r + offset, 0) != item.serverHandle || Get16(r + offset + 2, 0) != item.first ||
        Get16(r + offset + 4, 0) != item.count) {
        EmptyPeekBatch(id);
        return ZDC_SetError(id, kBadPeekReply, "ZDC_PeekGet(Malformed reply: item %u does not match the batch)",
                            static_cast<unsigned>(i));
    }
    std::memcpy(values, r + offset + kItemHeader, item.byteLength);
    *byteLength = item.byteLength;
    return id->status;
}

// Hands out the next item, or with last the batch's last item (the single peek's own), leaving
// the others for ZDC_PeekGet in their order.
HAP_Status *TakeItem(Haptic_ID *id, bool last, void *values, uint16_t *byteLength, int16_t blocking,
                     int16_t *received) {
    *byteLength = 0;
    if (received) *received = 0;
    bool ready = false;
    if (Failed(TakePeekReply(id, blocking, &ready))) return ZDC_Trail(id->status, " :From ZDC_PeekGet ");
    if (!ready) return id->status;
    if (id->peekNext >= id->peekCount) { // a batch sent empty
        EmptyPeekBatch(id);
        return id->status;
    }
    uint16_t i = id->peekNext;
    size_t offset = id->peekOffset;
    if (last) {
        for (; i + 1 < id->peekCount; ++i) offset += kItemHeader + id->peekBatch[i].byteLength;
    }
    if (Failed(HandOut(id, i, offset, values, byteLength))) return ZDC_Trail(id->status, " :From ZDC_PeekGet ");
    if (received) *received = 1;
    if (last) {
        --id->peekCount;
    } else {
        ++id->peekNext;
        id->peekOffset = static_cast<uint16_t>(offset + kItemHeader + id->peekBatch[i].byteLength);
    }
    if (id->peekNext >= id->peekCount) EmptyPeekBatch(id);
    return id->status;
}

} // namespace

HAP_Status *ZDC_PeekAdd(Haptic_ID *id, HAP_Handle handle, const char *name) {
    if (!ZDC_OwnsHandle(id, handle)) return ZDC_SetError(id, 12513, "ZDC_PeekAdd(NULL handle)");
    const int k = FindElementIndex(*handle, name);
    if (k < 0) return ZDC_SetError(id, 12514, "ZDC_PeekAdd(Param name '%.100s' not found)", Text(name));
    const uint16_t count = ElementsCovered(*handle, k, name);
    uint16_t bytes = 0;
    if (Failed(ZDC_GetPeekLen(id, handle->format, static_cast<uint16_t>(k), count, &bytes)))
        return ZDC_Trail(id->status, " :From ZDC_PeekAdd ");
    if (PeekBatchBusy(id))
        return ZDC_SetError(id, kPeekBatchBusy, "ZDC_PeekAdd(Peek batch sent, its values not all taken)");
    if (id->peekCount >= kPeekBatchItems) return ZDC_SetError(id, kPeekBatchFull, "ZDC_PeekAdd(Peek batch full)");
    if (PeekReplyLength(id) + kItemHeader + bytes > kClientBufferSize)
        return ZDC_SetError(id, kPeekReplyTooLong, "ZDC_PeekAdd(Peek reply would exceed %zu bytes)", kClientBufferSize);
    id->peekBatch[id->peekCount++] = PeekItem{handle->serverHandle, static_cast<uint16_t>(k), bytes, count};
    return id->status;
}

HAP_Status *ZDC_PeekSend(Haptic_ID *id) {
    if (id->peekReplyTaken && !id->pending)
        return ZDC_SetError(id, kPeekBatchBusy, "ZDC_PeekSend(Peek batch sent, its values not all taken)");
    uint8_t *p = id->sendBuf;
    p[0] = kPacketPeek;
    p[3] = static_cast<uint8_t>(id->peekCount);
    for (uint16_t i = 0; i < id->peekCount; ++i) {
        uint8_t *item = p + kPacketHeader + 1 + kItemHeader * i;
        Put16(item, id->peekBatch[i].serverHandle, 0);
        Put16(item + 2, id->peekBatch[i].first, 0);
        Put16(item + 4, id->peekBatch[i].count, 0);
    }
    const uint16_t length = static_cast<uint16_t>(kPeekFixed + kItemHeader * id->peekCount);
    FinishPacket(p, length, 0);
    if (Failed(ZDC_SendPacket(id, p, length))) return ZDC_Trail(id->status, " :From ZDC_PeekSend ");
    id->peekNext = 0;
    id->peekReplyTaken = false;
    return id->status;
}

HAP_Status *ZDC_PeekGet(Haptic_ID *id, void *values, uint16_t *byteLength, int16_t blocking, int16_t *received) {
    if (!byteLength) return NullArgument(id, "ZDC_PeekGet", "byteLength");
    if (!values) return NullArgument(id, "ZDC_PeekGet", "values");
    return TakeItem(id, false, values, byteLength, blocking, received);
}

HAP_Status *ZDC_Peek(Haptic_ID *id, HAP_Handle handle, const char *name, uint16_t *byteLength, void *values) {
    if (!ZDC_OwnsHandle(id, handle)) return ZDC_SetError(id, 12515, "ZDC_Peek(NULL handle)");
    if (!byteLength) return NullArgument(id, "ZDC_Peek", "byteLength");
    if (!values) return NullArgument(id, "ZDC_Peek", "values");
    *byteLength = 0;
    if (id->commType == kCommFunCall)
        return ZDC_DirectPeek(id, *handle, Text(name), values, byteLength);
    if (Failed(ZDC_PeekAdd(id, handle, name))) {
        // The single peek is a request of its own: while a sent batch awaits its reader it is
        // refused as every other request then is, and changes nothing.
        if (id->status->number == kPeekBatchBusy) ZDC_SetError(id, 12503, "ZDC_SendPacket(Packets already pending)");
        return ZDC_Trail(id->status, " :from ZDC_Peek");
    }
    if (Failed(ZDC_PeekSend(id))) {
        --id->peekCount; // not sent: the batch is as it was before
        return ZDC_Trail(id->status, " :from ZDC_Peek");
    }
    if (Failed(TakeItem(id, true, values, byteLength, 1, nullptr))) return ZDC_Trail(id->status, " :from ZDC_Peek");
    return id->status;
}

HAP_Status *ZDC_PokeAdd(Haptic_ID *id, HAP_Handle handle, const char *name, const void *values) {
    if (!ZDC_OwnsHandle(id, handle)) return ZDC_SetError(id, 12518, "ZDC_PokeAdd(NULL handle)");
    if (!values) return NullArgument(id, "ZDC_PokeAdd", "values");
    const int k = FindElementIndex(*handle, name);
    if (k < 0) return ZDC_SetError(id, 12519, "ZDC_PokeAdd(Param name '%.100s' not found)", Text(name));
    const uint16_t count = ElementsCovered(*handle, k, name);
    uint16_t bytes = 0;
    if (Failed(ZDC_GetPeekLen(id, handle->format, static_cast<uint16_t>(k), count, &bytes)))
        return ZDC_Trail(id->status, " :From ZDC_PokeAdd ");
    if (id->pokeCount == 0) id->pokeBytes = 0;
    // The count travels in one byte, and the request must fit the 1500 bytes a packet may have.
    if (id->pokeCount >= 0xFF || id->pokeBytes + kItemHeader + bytes > kPokeRoom)
        return ZDC_SetError(id, kPokeBatchFull, "ZDC_PokeAdd(Poke batch full)");
    uint8_t *item = id->pokeBatch + id->pokeBytes;
    Put16(item, handle->serverHandle, 0);
    Put16(item + 2, static_cast<uint16_t>(k), 0);
    Put16(item + 4, count, 0);
    std::memcpy(item + kItemHeader, values, bytes);
    id->pokeBytes = static_cast<uint16_t>(id->pokeBytes + kItemHeader + bytes);
    ++id->pokeCount;
    return id->status;
}

HAP_Status *ZDC_PokeSend(Haptic_ID *id) {
    uint8_t *p = id->sendBuf;
    const uint16_t length = static_cast<uint16_t>(id->pokeBytes + kPacketFrame + 1);
    p[0] = kPacketPoke;
    p[3] = static_cast<uint8_t>(id->pokeCount);
    std::memcpy(p + kPacketHeader + 1, id->pokeBatch, id->pokeBytes);
    FinishPacket(p, length, 0);
    if (Failed(ZDC_Exchange(id, length, nullptr))) return ZDC_Trail(id->status, " :From ZDC_PokeSend ");
    id->pokeCount = id->pokeBytes = 0;
    return id->status;
}

HAP_Status *ZDC_Poke(Haptic_ID *id, HAP_Handle handle, const char *name, const void *values) {
    if (!ZDC_OwnsHandle(id, handle)) return ZDC_SetError(id, 12526, "ZDC_Poke(NULL handle)");
    if (!values) return NullArgument(id, "ZDC_Poke", "values");
    if (id->commType == kCommFunCall) return ZDC_DirectPoke(id, *handle, Text(name), values);
    if (Failed(ZDC_PokeAdd(id, handle, name, values)) || Failed(ZDC_PokeSend(id)))
        return ZDC_Trail(id->status, " from ZDC_Poke");
    return id->status;
}

