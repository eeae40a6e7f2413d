// Peek and poke: reading and writing ranges of instance fields, every index and length checked
// against the request and the table.
#include <cstring>

#include "controls/framework/cntl_instance.h"
#include "devices/device_channel.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace {

// An item header's word as the peer wrote it: the host's order, or the other one when swap is set.
uint16_t ReadU16(const uint8_t *p, int swap) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return swap ? static_cast<uint16_t>(v >> 8 | v << 8) : v;
}

struct Item {
    uint16_t instance, first, count;
};

// Reads an item header and checks it against the table; the messages name the request.
struct ItemMessages {
    const char *wayInvalid, *invalid, *offset, *length, *truncated;
    uint16_t numbers[5];
};

const ItemMessages kPokeMessages = {"Packet_Poke(way invalid control)",  "Packet_Poke(invalid control)",
                                    "Packet_Poke(invalid field offset)", "Packet_Poke(invalid field length)",
                                    "Packet_Poke(item runs past the end of the packet)", {3007, 3008, 3009, 3010, 3011}};
const ItemMessages kPeekMessages = {"Packet_Peek(way invalid control)",  "Packet_Peek(invalid control)",
                                    "Packet_Peek(invalid field offset)", "Packet_Peek(invalid field length)",
                                    "Packet_Peek(item runs past the end of the packet)", {3012, 3013, 3014, 3015, 3016}};

// Each check makes the next one possible: the length before the header is read, the instance
// before its fieldCount is used. Null means the error is already recorded. first + count is
// computed as int and cannot wrap: with 10 fields, first 8 and count 3 fail as 11 > 10, while
// first 10 with count 0 passes as an empty range.
CntlInstance *CheckedItem(const uint8_t *payload, size_t length, size_t at, int swap, const ItemMessages &m,
                          Item *item) {
    if (at + 6 > length) {
        RecordServerError(m.numbers[4], "%s", m.truncated);
        return nullptr;
    }
    item->instance = ReadU16(payload + at, swap);
    item->first = ReadU16(payload + at + 2, swap);
    item->count = ReadU16(payload + at + 4, swap);
    if (item->instance > PF_ALL.instances.size()) {
        RecordServerError(m.numbers[0], "%s", m.wayInvalid);
        return nullptr;
    }
    CntlInstance *inst = LiveInstance(item->instance);
    if (!inst) {
        RecordServerError(m.numbers[1], "%s", m.invalid);
        return nullptr;
    }
    if (item->first > inst->fieldCount) {
        RecordServerError(m.numbers[2], "%s", m.offset);
        return nullptr;
    }
    if (item->first + item->count > inst->fieldCount) {
        RecordServerError(m.numbers[3], "%s", m.length);
        return nullptr;
    }
    return inst;
}

} // namespace

// Bit i sits in byte i / 8, lowest bit first: first 6 with n 4 sets bits 6 and 7 of byte 0 and
// bits 0 and 1 of byte 1. The 32-bit counter keeps first + n from wrapping. On failure the bits
// already set stay set.
int setbits(std::vector<uint8_t> &bitmap, uint16_t first, uint16_t n) {
    for (uint32_t i = first; i < static_cast<uint32_t>(first) + n; ++i) {
        if (i / 8 >= bitmap.size()) return 0;
        bitmap[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
    }
    return 1;
}

bool TestBit(const std::vector<uint8_t> &bitmap, uint16_t bit) {
    return bit / 8u < bitmap.size() && (bitmap[bit / 8] >> (bit % 8)) & 1;
}

// The bits are marked before the operations run because an after-poke operation such as
// AxisAfterPoke reads them to see what was written. The alignment padding is on the data block's
// side, here the destination.
int PokeFields(CntlInstance &inst, uint16_t first, uint16_t count, const uint8_t *values, int swap) {
    if (!setbits(inst.pokeBits, first, count)) return 0;
    CallOp(inst, kOpBeforePoke);
    // An empty range may start one past the last field, where there is no element to address; the
    // operations still run.
    if (count > 0)
        ConvertFields(values, inst.Field(first), inst.layout->format.c_str() + first, count, swap, PF_ALL.alignment, 1);
    CallOp(inst, kOpAfterPoke);
    return 1;
}

int PeekFields(CntlInstance &inst, uint16_t first, uint16_t count, uint8_t *values, int swap) {
    if (!setbits(inst.peekBits, first, count)) return 0;
    // Must come before the copy, since types such as wFOR fill their read-out fields here. The
    // after-peek operation must follow the copy, since wTOG then clears the histories just read.
    CallOp(inst, kOpBeforePeek);
    if (count > 0)
        ConvertFields(inst.Field(first), values, inst.layout->format.c_str() + first, count, swap, PF_ALL.alignment, 0);
    CallOp(inst, kOpAfterPeek);
    return 1;
}

// An answer of 2 sets the native flag, which makes DoControls discard the force the instance
// computes; any other answer clears it. Poke treats 0 as failure.
uint16_t AskNativeAfterPoke(uint16_t index) {
    uint16_t answer = DCNative(index, kNativeAfterPoke);
    if (CntlInstance *inst = LiveInstance(index)) {
        if (answer == 2) inst->state |= kStateNative;
        else inst->state &= static_cast<uint8_t>(~kStateNative);
    }
    return answer;
}

// The payload is an item count byte, then per item a six-byte header and its packed values. With
// three axes, active and desForce of a wFOR are elements 0 to 3: 2 + 12 value bytes, 21 bytes in
// all. Items take effect as they are read, so a bad one leaves those before it written.
int Poke(const uint8_t *payload, size_t length, int swap) {
    if (length < 1) {
        RecordServerError(3011, "%s", kPokeMessages.truncated);
        return 0;
    }
    const uint8_t count = payload[0];
    size_t at = 1;
    uint16_t last = kNoInstance;
    for (uint8_t n = 0; n < count; ++n) {
        Item item;
        CntlInstance *inst = CheckedItem(payload, length, at, swap, kPokeMessages, &item);
        if (!inst) return 0;
        at += 6;
        const std::string &format = inst->layout->format;
        size_t bytes = PackedFieldBytes(format, item.first, item.count);
        if (at + bytes > length) {
            RecordServerError(3011, "%s", kPokeMessages.truncated);
            return 0;
        }
        if (!PokeFields(*inst, item.first, item.count, payload + at, swap)) {
            RecordServerError(0, "Packet_Poke(setbits failed)");
            return 0;
        }
        at += bytes;
        last = item.instance;
    }
    if (last == kNoInstance) return 1;
    if (AskNativeAfterPoke(last) == 0) {
        RecordServerError(0, "Packet_Poke(DCNative failed)");
        return 0;
    }
    return 1;
}

int Peek(const uint8_t *payload, size_t length, int swap, uint8_t *reply, size_t capacity, size_t *replyLength) {
    *replyLength = 0;
    if (length < 1 || capacity < 1) {
        RecordServerError(3016, "%s", kPeekMessages.truncated);
        return 0;
    }
    const uint8_t count = payload[0];
    reply[0] = count;
    size_t out = 1;
    size_t at = 1;
    // A peek item is a header without values, hence the fixed step of six. replyLength stays 0
    // until all items have succeeded, even if reply already holds some of them.
    for (uint8_t n = 0; n < count; ++n, at += 6) {
        Item item;
        CntlInstance *inst = CheckedItem(payload, length, at, swap, kPeekMessages, &item);
        if (!inst) return 0;
        const std::string &format = inst->layout->format;
        size_t bytes = PackedFieldBytes(format, item.first, item.count);
        // Checked before the peek, so that nothing is written past capacity and a refused item
        // does not trigger a read-and-clear operation.
        if (out + 6 + bytes > capacity) {
            RecordServerError(3017, "Packet_Peek(reply too long: %zu bytes)", out + 6 + bytes);
            return 0;
        }
        std::memcpy(reply + out, payload + at, 6); // the client's own header bytes, unconverted
        if (!PeekFields(*inst, item.first, item.count, reply + out + 6, swap)) {
            RecordServerError(0, "Packet_Peek(setbits failed)");
            return 0;
        }
        out += 6 + bytes;
    }
    *replyLength = out;
    return 1;
}

