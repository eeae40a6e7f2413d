// Control access: the client's records of server instances, field lookup by name, peek and poke
// batches, the in-process direct path, DSV links, and the exported CNTR_ calls.
#include "client/control_access.h"

#include <cstdio>
#include <cstring>

#include "client/bounded_text.h"
#include "client/packet_exchange.h"
#include "client/status.h"
#include "controls/framework/cntl_instance.h"
#include "protocol/packet_layout.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "servo/servo_iterate.h"

namespace {

// Client numbers of the failures this file detects beyond the fixed table.
enum : int32_t {
    kPeekBatchFull = 12536,
    kPokeBatchFull = 12537,
    kPeekReplyTooLong = 12538,
    kNullArgument = 12541,
    kBadInstantiateReply = 12542,
    kBadPeekReply = 12543,
    kStaleControl = 12544,
    kPeekBatchBusy = 12545,
};

// A Peek request's frame and count byte, and the header each item carries.
constexpr size_t kPeekFixed = kPacketFrame + 1;
// The six bytes are three 16-bit words: the server handle, the index of the first element and the
// number of elements. Requests and peek replies use the same order.
constexpr size_t kItemHeader = 6;
// PokeSend adds the frame and the count byte back, so a batch filled to this limit makes a packet
// of exactly kClientBufferSize bytes.
constexpr size_t kPokeRoom = kClientBufferSize - kPacketFrame - 1; // batch bytes a Poke request can carry

// Lets a null name or type code go into a %s format or a name lookup; lookups treat the empty
// string as not found.
const char *Text(const char *s) { return s ? s : ""; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsSeparator(char c) { return c == ' ' || c == ',' || c == '\t'; }

// Length of a name once its trailing digits are cut off.
size_t StemLength(const std::string &name) {
    // Cuts from the end, so digits inside a name stay: "a2b10" gives 3. A name made of digits
    // alone gives 0.
    size_t n = name.size();
    while (n > 0 && IsDigit(name[n - 1])) --n;
    return n;
}

// Decides how a requested name is read: "pos2" means that one element, "pos" the group of elements
// whose names differ in their trailing digits. The name must not be null.
bool HasTrailingDigits(const char *name) {
    size_t n = std::strlen(name);
    return n > 0 && IsDigit(name[n - 1]);
}

// Handles are pointers into the connection's list: one that is not there (another connection's,
// or a copy kept after removal) is treated as empty and never dereferenced.
bool Owned(const Haptic_ID *id, HAP_Handle h) {
    if (!h) return false;
    // Compares addresses without reading through h, so a dangling handle can be tested. The cost
    // is a walk over the list on every call.
    for (const auto &c : id->controls)
        if (c.get() == h) return true;
    return false;
}

// The server instance behind an in-process record, or null once it is gone: a rebuilt registry
// frees it, and a later instance may reuse its index, so index, generation and layout must all match.
// Call with the server lock held.
CntlInstance *ServerInstance(const ClientControl &c) {
    // The pointer is good only while the caller keeps the server lock, since the instance may be
    // freed once it is released.
    CntlInstance *inst = LiveInstance(c.serverHandle);
    if (!inst || inst->generation != c.serverGeneration || !inst->layout || inst->layout->format != c.format)
        return nullptr;
    return inst;
}

HAP_Status *NullArgument(Haptic_ID *id, const char *call, const char *argument) {
    return ZDC_SetError(id, kNullArgument, "%s(NULL %s)", call, argument);
}

// Elements a request by this name covers, from element k: the rest of the group for a group name.
uint16_t ElementsCovered(const ClientControl &c, int k, const char *name) {
    // With elements pos1 pos2 pos3, "pos" is found at k = 0 and covers runLength[0] = 3, while
    // "pos2" is found at k = 1 and covers 1, although the run from there is 2 long.
    return HasTrailingDigits(name) ? 1 : c.runLength[k];
}

// Makes the batch accept items again. It leaves id->pending alone, so it belongs after the reply
// has arrived or been refused.
void EmptyPeekBatch(Haptic_ID *id) {
    id->peekCount = id->peekNext = 0;
    // The first item of a reply starts after the packet header and the count byte.
    id->peekOffset = static_cast<uint16_t>(kPacketHeader + 1);
    id->peekReplyTaken = false;
}

// A sent batch stays until its last value is handed out; until then it takes no items and is not resent.
bool PeekBatchBusy(const Haptic_ID *id) { return id->pending || id->peekReplyTaken; }

// Bytes the Peek reply of the queued items takes.
size_t PeekReplyLength(const Haptic_ID *id) {
    // Counts the values as well as the item headers, because the reply carries both while the
    // request carries headers alone. Items of 24 and 4 bytes add 30 and 10 to the fixed part.
    size_t n = kPeekFixed;
    for (uint16_t i = 0; i < id->peekCount; ++i) n += kItemHeader + id->peekBatch[i].byteLength;
    return n;
}

// Takes the batch's reply if it has not been taken yet. *ready tells whether items can be handed out.
HAP_Status *TakePeekReply(Haptic_ID *id, int16_t blocking, bool *ready) {
    *ready = id->peekReplyTaken;
    // Two cases end here: the reply was taken earlier and *ready is true, or nothing was sent and
    // *ready is false. Neither is an error, so the caller has to look at *ready.
    if (id->peekReplyTaken || !id->pending) return id->status;
    const uint8_t *reply = nullptr;
    int16_t received = 0;
    if (Failed(ZDC_GetPacket(id, blocking, &reply, &received))) {
        // The server refused the batch: its values will never come, and resending would fail alike.
        if (received) EmptyPeekBatch(id);
        return id->status;
    }
    // A call that does not wait may find no reply yet. The batch stays as it is and a later call
    // can ask again.
    if (!received) return id->status;
    // The count byte is compared here once, while peekCount is still the number sent. A single
    // peek later lowers peekCount, so this test could not be repeated after items have been handed
    // out.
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
    // The length comes from the packet itself; capping it at the buffer size keeps the reads and
    // the copy below inside recvBuf whatever the packet claims.
    if (length > kClientBufferSize) length = kClientBufferSize;
    // The extra 1 keeps the values clear of the packet's last byte. An item of 4 bytes at offset 4
    // needs 4 + 6 + 4 + 1 = 15, so a stated length of 14 is refused. The length is tested before
    // the item's header is read.
    if (r[0] != kPacketPeek || offset + kItemHeader + item.byteLength + 1 > length ||
        Get16(r + offset, 0) != item.serverHandle || Get16(r + offset + 2, 0) != item.first ||
        Get16(r + offset + 4, 0) != item.count) {
        // One bad item drops the whole batch: the offsets of the later items are built on this
        // one, so they could not be relied on either.
        EmptyPeekBatch(id);
        return ZDC_SetError(id, kBadPeekReply, "ZDC_PeekGet(Malformed reply: item %u does not match the batch)",
                            static_cast<unsigned>(i));
    }
    // The caller's buffer must have room for the whole item; no capacity is passed in, so none can
    // be checked.
    std::memcpy(values, r + offset + kItemHeader, item.byteLength);
    *byteLength = item.byteLength;
    return id->status;
}

// Hands out the next item, or with last the batch's last item (the single peek's own), leaving
// the others for ZDC_PeekGet in their order.
HAP_Status *TakeItem(Haptic_ID *id, bool last, void *values, uint16_t *byteLength, int16_t blocking,
                     int16_t *received) {
    *byteLength = 0;
    // Both outputs are set to "nothing" first, so every early return below leaves them meaningful.
    if (received) *received = 0;
    bool ready = false;
    if (Failed(TakePeekReply(id, blocking, &ready))) return ZDC_Trail(id->status, " :From ZDC_PeekGet ");
    if (!ready) return id->status;
    // The reply of an empty batch holds no item to copy. Emptying here ends the busy state, which
    // otherwise would have no last item to end it.
    if (id->peekNext >= id->peekCount) { // a batch sent empty
        EmptyPeekBatch(id);
        return id->status;
    }
    uint16_t i = id->peekNext;
    size_t offset = id->peekOffset;
    if (last) {
        // Items differ in length, so the last one is reached by adding up those before it. With
        // items of 24, 4 and 8 bytes and none read yet, the offset moves on by 30 and then 10.
        for (; i + 1 < id->peekCount; ++i) offset += kItemHeader + id->peekBatch[i].byteLength;
    }
    if (Failed(HandOut(id, i, offset, values, byteLength))) return ZDC_Trail(id->status, " :From ZDC_PeekGet ");
    if (received) *received = 1;
    // Taking the last item shortens the batch at its end and leaves peekNext and peekOffset alone,
    // so the earlier items are still read from the right place.
    if (last) {
        --id->peekCount;
    } else {
        ++id->peekNext;
        id->peekOffset = static_cast<uint16_t>(offset + kItemHeader + id->peekBatch[i].byteLength);
    }
    // The item that uses up the batch also frees it for new additions, whichever end it was taken
    // from.
    if (id->peekNext >= id->peekCount) EmptyPeekBatch(id);
    return id->status;
}

// Texts of the in-process single peek and poke.
struct DirectTexts {
    // The two instances below let DirectAccess serve both directions while each keeps its own
    // error numbers and wording.
    const char *call; // "ZDC_Peek"
    int32_t invalidName;
    const char *invalidNameText;
    int32_t setbitsFailed;
    const char *setbitsText;
    const char *lengthTrail;
};

const DirectTexts kDirectPeek = {"ZDC_Peek", 12517, "ZDC_Peek(Invalid param name '%.100s')",
                                 12003,      "ZDC_Peek(setbits failed)", " from ZDCPeek"};
const DirectTexts kDirectPoke = {"ZDC_Poke", 12528, "ZDC_Poke(Invalid param name '%.100s')",
                                 12004,      "ZDC_Poke(setbits failed)", " from ZDCPoke"};

// Records the server's message as the client's error. A warning is then cleared, as an error
// reply clears it, so that it is reported once; an error stays and blocks the servo.
HAP_Status *ServerMessage(Haptic_ID *id, const char *suffix) {
    // Number and text are copied out of PF_ALL before the server's error may be cleared. The
    // 900-character limit on the text leaves space for the suffix that tells which call met it.
    ZDC_SetError(id, static_cast<int16_t>(PF_ALL.errorNumber), "%.900s%s", PF_ALL.errorText, suffix);
    if (!ServerErrorPending()) ClearServerError();
    return id->status;
}

// The in-process single peek or poke: reads or writes the server instance's data block directly,
// element by element at the layout's offsets, so a padded block is copied as packed values.
HAP_Status *DirectAccess(Haptic_ID *id, ClientControl &c, const char *name, const DirectTexts &t, void *peekValues,
                         const void *pokeValues, uint16_t *byteLength) {
    // Held to the end of the function, so the instance cannot be freed between the lookup, the
    // copy and the servo iteration.
    ServerLock lock;
    char suffix[40];
    // A warning already recorded on the server also ends the call here, without copying any
    // values. As ServerMessage clears it, the next call can go through.
    if (PF_ALL.errorFlag) {
        std::snprintf(suffix, sizeof suffix, " : from %s", t.call);
        return ServerMessage(id, suffix);
    }
    const int k = FindElementIndex(c, name);
    if (k < 0) return ZDC_SetError(id, t.invalidName, t.invalidNameText, name);
    const uint16_t count = ElementsCovered(c, k, name);
    // runBytes covers the whole run from k, so a single element needs its own length. With three
    // 4-byte elements pos1 to pos3, "pos1" finds 12 here and the next line replaces it with 4.
    uint16_t bytes = c.runBytes[k];
    if (count == 1 && Failed(ZDC_GetPeekLen(id, c.format, static_cast<uint16_t>(k), 1, &bytes)))
        return ZDC_Trail(id->status, t.lengthTrail);
    CntlInstance *inst = ServerInstance(c);
    if (!inst)
        return ZDC_SetError(id, kStaleControl, "%s(Control %u no longer exists on the server)", t.call,
                            static_cast<unsigned>(c.serverHandle));
    // The direction follows from which buffer was passed, so exactly one of peekValues and
    // pokeValues must be set; the two callers reject a null buffer beforehand.
    const bool poke = pokeValues != nullptr;
    // The touched elements are marked before the control's own operation runs, and the operation
    // in turn runs before the copy.
    if (!setbits(poke ? inst->pokeBits : inst->peekBits, static_cast<uint16_t>(k), count))
        return ZDC_SetError(id, t.setbitsFailed, "%s", t.setbitsText);
    CallOp(*inst, poke ? kOpBeforePoke : kOpBeforePeek);
    const std::string &format = inst->layout->format;
    const std::vector<uint16_t> &offsets = inst->layout->offsets;
    // Counts bytes in the caller's packed buffer, apart from the offsets in the data block. A
    // 2-byte element at offset 0 followed by an 8-byte one at offset 8 is packed at 0 and 2.
    size_t done = 0;
    for (size_t e = static_cast<size_t>(k); e < static_cast<size_t>(k) + count && e < offsets.size(); ++e) {
        const uint16_t size = KindSize(format[e]);
        // Stopping early is not reported as an error: the closing operation still runs, and a peek
        // returns the number of bytes really copied.
        if (size == 0 || done + size > bytes || offsets[e] + size > inst->size + 2u) break;
        uint8_t *field = inst->data.get() + offsets[e];
        if (poke) std::memcpy(field, static_cast<const uint8_t *>(pokeValues) + done, size);
        else std::memcpy(static_cast<uint8_t *>(peekValues) + done, field, size);
        done += size;
    }
    CallOp(*inst, poke ? kOpAfterPoke : kOpAfterPeek);
    if (byteLength) *byteLength = static_cast<uint16_t>(done);
    // With this driver a direct access also runs one servo iteration, still under the lock. The
    // values have been copied by then, so a failure here does not undo the peek or poke.
    if (std::strcmp(PF_ALL.servoDriver, "COMM") == 0 && !ServoIterateOnce()) {
        std::snprintf(suffix, sizeof suffix, " : %s(ServoIterateOnce failed)", t.call);
        return ServerMessage(id, suffix);
    }
    return id->status;
}

// A source that is named by a keyword instead of by a control's element. The selector goes into
// the request where an element index would otherwise stand.
struct SpecialSource {
    const char *keyword;
    uint16_t code;
    int16_t selector; // -1: the number after the keyword
};

// Tested in this order, each over the keyword's length.
const SpecialSource kSpecialSources[] = {
    {"TIME", kSourceTime, 0},
    {"ELAPSED", kSourceTime, 1},
    {"POSITION", kSourcePosition, -1},
    {"VELOCITY", kSourceVelocity, -1},
    {"ACCELERATION", kSourceAcceleration, -1},
    {"FORCE", kSourceForce, -1},
    {"TOGGLE_STATE", kSourceToggleState, -1},
    {"TOGGLE_PRESS", kSourceTogglePressed, -1},
    {"TOGGLE_RELEASE", kSourceToggleReleased, -1},
};

// The decimal number at text, 0 when there is none; saturates at the 16-bit maximum.
uint16_t SelectorAt(const char *text) {
    // Testing the limit after each digit keeps v from overflowing however long the number is:
    // before a step it is at most 65535, so after it at most 655359. "70000" returns 65535 at its
    // fifth digit.
    uint32_t v = 0;
    for (; IsDigit(*text); ++text) {
        v = v * 10 + static_cast<uint32_t>(*text - '0');
        if (v > 0xFFFF) return 0xFFFF;
    }
    return static_cast<uint16_t>(v);
}

// Matches by prefix and is case-sensitive. "POSITION2" gives the position code with selector 2,
// "FORCE" gives selector 0, and "TIME5" is still TIME, its fixed selector ignoring the digit. The
// outputs are left untouched when nothing matches.
bool FindSpecialSource(const char *name, uint16_t *code, uint16_t *selector) {
    if (!name) return false;
    for (const SpecialSource &s : kSpecialSources) {
        size_t n = std::strlen(s.keyword);
        if (std::strncmp(name, s.keyword, n) != 0) continue;
        *code = s.code;
        *selector = s.selector >= 0 ? static_cast<uint16_t>(s.selector) : SelectorAt(name + n);
        return true;
    }
    return false;
}

// Reads the Instantiate reply into a record. False when the reply does not hold what its lengths say.
bool ParseInstantiateReply(const uint8_t *reply, ClientControl &c) {
    // The reply has the handle at byte 5, the format length f at 7, the format from 9, the names
    // length n at 9 + f and the names from 11 + f. One closing byte follows, which makes the fixed
    // part 12 bytes.
    if (!reply || reply[0] != kPacketInstantiate) return false;
    const size_t length = Get16(reply + 1, 0);
    if (length < 12 || length > kClientBufferSize) return false;
    const size_t f = Get16(reply + 7, 0);
    // This must pass before n is read, since n's position depends on f. With f = 3 and n = 11 the
    // stated length has to be at least 26. The sums are made in size_t, so two large 16-bit
    // lengths cannot wrap round.
    if (12 + f > length) return false;
    const size_t n = Get16(reply + 9 + f, 0);
    if (12 + f + n > length) return false;
    c.serverHandle = Get16(reply + 5, 0);
    c.format.assign(reinterpret_cast<const char *>(reply + 9), f);
    c.names.assign(reinterpret_cast<const char *>(reply + 11 + f), n);
    // The format has one character for each element, so its length is also the element count.
    c.elementCount = static_cast<uint16_t>(f);
    c.elementNames.clear();
    for (size_t at = 0; at < c.names.size();) {
        while (at < c.names.size() && IsSeparator(c.names[at])) ++at;
        size_t end = at;
        while (end < c.names.size() && !IsSeparator(c.names[end])) ++end;
        // Runs of separators, and any at the start or end, yield no empty names; an empty name
        // would shift the later ones away from their format characters.
        if (end > at) c.elementNames.emplace_back(c.names, at, end - at);
        at = end;
    }
    return c.elementNames.size() == f; // lookups index elementNames by element
}

// Reads the handle without checking it, so callers pass one that is known to be in the
// connection's list.
HAP_Status *StartOrStop(Haptic_ID *id, HAP_Handle handle, uint16_t on) {
    uint8_t payload[4];
    Put16(payload, handle->serverHandle, 0);
    Put16(payload + 2, on, 0);
    return ZDC_Exchange(id, BuildRequest(id, kPacketStartControl, payload, sizeof payload), nullptr);
}

HAP_Status *StartOrStopAll(Haptic_ID *id, uint16_t on) {
    // New records go to the front of the list, so the newest control is switched first. The first
    // failure ends the loop, and the controls switched before it stay switched.
    for (const auto &c : id->controls) {
        if (Failed(StartOrStop(id, c.get(), on)))
            return ZDC_Trail(id->status, on ? " :From ZDC_StartAllControls " : " :From ZDC_StopAllControls ");
    }
    return id->status;
}

// The last step of every exported call: the call's trail segment after a failure.
HAP_Status *Finish(Haptic_ID *id, HAP_Status *s, const char *trail) {
    // The argument s only says whether the call failed; the connection's own status is what is
    // returned.
    return Failed(s) ? ZDC_Trail(id->status, trail) : id->status;
}

} // namespace

int FindElementIndex(const ClientControl &control, const char *name) {
    // The test for an empty name is needed: an element named with digits alone has an empty stem
    // and would otherwise match it.
    if (!name || !*name) return -1;
    const size_t length = std::strlen(name);
    const bool exact = HasTrailingDigits(name);
    // The first match wins. If a group's elements are not adjacent, its name reaches the first
    // stretch and the later ones need their full names.
    for (size_t k = 0; k < control.elementNames.size(); ++k) {
        const std::string &element = control.elementNames[k];
        const size_t n = exact ? element.size() : StemLength(element);
        if (n == length && element.compare(0, n, name) == 0) return static_cast<int>(k);
    }
    return -1;
}

HAP_Status *ZDC_GetPeekLen(Haptic_ID *id, const std::string &format, uint16_t first, uint16_t count,
                           uint16_t *byteLength) {
    // The sum is made in size_t, so a large first and count cannot wrap past the test. A count of
    // 0 at the very end is allowed and gives 0 bytes.
    if (first > format.size() || static_cast<size_t>(first) + count > format.size())
        return ZDC_SetError(id, 12500, "ZDC_GetPeekLen(offset/len exceeds format length)");
    uint32_t total = 0;
    for (size_t k = first; k < static_cast<size_t>(first) + count; ++k) {
        const uint16_t size = KindSize(format[k]);
        // A format character without a size ends the sum without an error, at the same place where
        // the copy loop of DirectAccess stops.
        if (size == 0) break;
        total += size;
    }
    *byteLength = static_cast<uint16_t>(total);
    return id->status;
}

HAP_Status *ZDC_Instantiate(Haptic_ID *id, HAP_Handle *handle, const char *typeCode) {
    if (!handle) return NullArgument(id, "ZDC_Instantiate", "handle address");
    // The caller has to set its handle to null first. This keeps a handle still in use from being
    // overwritten, which would lose the caller's way to that record.
    if (*handle) return ZDC_SetError(id, 12509, "ZDC_Instantiate: Non-NULL handle_in");
    const char *code = Text(typeCode);
    const uint8_t *reply = nullptr;
    if (Failed(ZDC_Exchange(id, BuildRequest(id, kPacketInstantiate, code, std::strlen(code)), &reply)))
        return ZDC_Trail(id->status, " :From ZDC_Instantiate ");
    auto record = std::make_unique<ClientControl>();
    if (!ParseInstantiateReply(reply, *record))
        return ZDC_SetError(id, kBadInstantiateReply, "ZDC_Instantiate(Malformed reply for '%.40s')", code);
    // The reference stays valid after the record is moved into the list, because only the owning
    // pointer moves and the object keeps its address. That address is also the handle.
    ClientControl &c = *record;
    CopyBounded(c.typeCode, code);
    c.runLength.assign(c.elementCount, 0);
    c.runBytes.assign(c.elementCount, 0);
    // In the list and the handle at once, so that a failure below leaves a record HAP_Close removes.
    id->controls.push_front(std::move(record));
    *handle = &c;
    // The generation is noted now so that ServerInstance can later tell this instance from another
    // one that took over its index.
    if (id->commType == kCommFunCall) {
        ServerLock lock;
        const CntlInstance *inst = LiveInstance(c.serverHandle);
        c.serverGeneration = inst ? inst->generation : 0; // 0 is never a registry's: the record stays inert
    }
    // From the last element back: a run grows while the group (the name without its digits) stays.
    uint16_t run = 0;
    // For the names pos1 pos2 pos3 btn the loop sees btn first with run 1, then pos3, pos2 and
    // pos1 with 1, 2 and 3. That leaves runLength as 3, 2, 1, 1.
    std::string group;
    for (size_t i = c.elementCount; i-- > 0;) {
        const std::string &name = c.elementNames[i];
        std::string stem(name, 0, StemLength(name));
        // The test for run > 0 covers the first pass, when group is still empty and would equal
        // the stem of a name made of digits alone.
        run = (run > 0 && stem == group) ? static_cast<uint16_t>(run + 1) : 1;
        group = std::move(stem);
        c.runLength[i] = run;
        // A run reaches at most from i to the last element, so first plus count stays within the
        // format.
        if (Failed(ZDC_GetPeekLen(id, c.format, static_cast<uint16_t>(i), run, &c.runBytes[i])))
            return ZDC_Trail(id->status, " from ZDC_InstControl");
    }
    return id->status;
}

HAP_Status *ZDCRemoveControl(Haptic_ID *id, HAP_Handle *handle) {
    if (!handle || !Owned(id, *handle)) return ZDC_SetError(id, 12510, "ZDCRemoveControl(NULL handle)");
    // Kept in a local because *handle is cleared below, before the list is searched for the
    // record.
    ClientControl *c = *handle;
    bool goneOnServer = false;
    if (id->commType == kCommFunCall) {
        // An instance the server already freed is not asked for: its index may belong to another now.
        ServerLock lock;
        goneOnServer = ServerInstance(*c) == nullptr;
    }
    if (!goneOnServer) {
        uint8_t payload[2];
        Put16(payload, c->serverHandle, 0);
        // On failure both the record and the caller's handle stay as they were, so the removal can
        // be tried again.
        if (Failed(ZDC_Exchange(id, BuildRequest(id, kPacketDeInstantiate, payload, sizeof payload), nullptr)))
            return ZDC_Trail(id->status, " :From ZDCRemoveControl ");
    }
    // The connection may hold this control in its own fields as well. They are cleared before the
    // record is destroyed, so none of them is left pointing at freed memory.
    for (HAP_Handle *own : {&id->posCntl, &id->velCntl, &id->accCntl, &id->forceCntl, &id->toggleCntl,
                            &id->valuatorCntl, &id->timeCntl})
        if (*own == c) *own = nullptr;
    *handle = nullptr;
    // Destroys the record; any other copy of the handle dangles from here on, and Owned is what
    // turns it away.
    id->controls.remove_if([c](const std::unique_ptr<ClientControl> &p) { return p.get() == c; });
    return id->status;
}

HAP_Status *ZDC_StartControl(Haptic_ID *id, HAP_Handle handle) {
    if (!Owned(id, handle)) return ZDC_SetError(id, 12511, "ZDC_StartControl(NULL handle)");
    if (Failed(StartOrStop(id, handle, 1))) return ZDC_Trail(id->status, " :From ZDC_StartControl ");
    return id->status;
}

HAP_Status *ZDC_StopControl(Haptic_ID *id, HAP_Handle handle) {
    if (!Owned(id, handle)) return ZDC_SetError(id, 12512, "ZDC_StopControl(NULL handle)");
    if (Failed(StartOrStop(id, handle, 0))) return ZDC_Trail(id->status, " :From ZDC_StopControl ");
    return id->status;
}

HAP_Status *ZDC_PeekAdd(Haptic_ID *id, HAP_Handle handle, const char *name) {
    if (!Owned(id, handle)) return ZDC_SetError(id, 12513, "ZDC_PeekAdd(NULL handle)");
    const int k = FindElementIndex(*handle, name);
    if (k < 0) return ZDC_SetError(id, 12514, "ZDC_PeekAdd(Param name '%.100s' not found)", Text(name));
    const uint16_t count = ElementsCovered(*handle, k, name);
    uint16_t bytes = 0;
    if (Failed(ZDC_GetPeekLen(id, handle->format, static_cast<uint16_t>(k), count, &bytes)))
        return ZDC_Trail(id->status, " :From ZDC_PeekAdd ");
    // Tested after the name, so an unknown name is reported as such even while a batch is under
    // way. ZDC_Peek looks for this error's number.
    if (PeekBatchBusy(id))
        return ZDC_SetError(id, kPeekBatchBusy, "ZDC_PeekAdd(Peek batch sent, its values not all taken)");
    if (id->peekCount >= kPeekBatchItems) return ZDC_SetError(id, kPeekBatchFull, "ZDC_PeekAdd(Peek batch full)");
    // The reply is measured when an item is added, since the request holds no values and could fit
    // where its answer would not.
    if (PeekReplyLength(id) + kItemHeader + bytes > kClientBufferSize)
        return ZDC_SetError(id, kPeekReplyTooLong, "ZDC_PeekAdd(Peek reply would exceed %zu bytes)", kClientBufferSize);
    // The item keeps the server handle and not the record, so removing the control leaves no
    // dangling pointer in the batch. byteLength stays on the client; the request does not carry
    // it.
    id->peekBatch[id->peekCount++] = PeekItem{handle->serverHandle, static_cast<uint16_t>(k), bytes, count};
    return id->status;
}

HAP_Status *ZDC_PeekSend(Haptic_ID *id) {
    // Covers a reply that has arrived but is not fully read, because sending again would reset the
    // read position. A reply still outstanding is left to ZDC_SendPacket.
    if (id->peekReplyTaken && !id->pending)
        return ZDC_SetError(id, kPeekBatchBusy, "ZDC_PeekSend(Peek batch sent, its values not all taken)");
    uint8_t *p = id->sendBuf;
    p[0] = kPacketPeek;
    p[3] = static_cast<uint8_t>(id->peekCount);
    for (uint16_t i = 0; i < id->peekCount; ++i) {
        // Request items are all six bytes long, so the position follows from the index: the third
        // starts 12 bytes after the first. Reply items vary and need a running offset.
        uint8_t *item = p + kPacketHeader + 1 + kItemHeader * i;
        Put16(item, id->peekBatch[i].serverHandle, 0);
        Put16(item + 2, id->peekBatch[i].first, 0);
        Put16(item + 4, id->peekBatch[i].count, 0);
    }
    const uint16_t length = static_cast<uint16_t>(kPeekFixed + kItemHeader * id->peekCount);
    FinishPacket(p, length, 0);
    if (Failed(ZDC_SendPacket(id, p, length))) return ZDC_Trail(id->status, " :From ZDC_PeekSend ");
    // Reached only after a successful send; a failed one leaves the queued items in place to be
    // sent later.
    id->peekNext = 0;
    id->peekReplyTaken = false;
    return id->status;
}

// The received argument may be null. *byteLength is 0 when nothing was handed out, and successive
// calls return the items in the order they were added.
HAP_Status *ZDC_PeekGet(Haptic_ID *id, void *values, uint16_t *byteLength, int16_t blocking, int16_t *received) {
    if (!byteLength) return NullArgument(id, "ZDC_PeekGet", "byteLength");
    if (!values) return NullArgument(id, "ZDC_PeekGet", "values");
    return TakeItem(id, false, values, byteLength, blocking, received);
}

HAP_Status *ZDC_Peek(Haptic_ID *id, HAP_Handle handle, const char *name, uint16_t *byteLength, void *values) {
    if (!Owned(id, handle)) return ZDC_SetError(id, 12515, "ZDC_Peek(NULL handle)");
    if (!byteLength) return NullArgument(id, "ZDC_Peek", "byteLength");
    if (!values) return NullArgument(id, "ZDC_Peek", "values");
    *byteLength = 0;
    if (id->commType == kCommFunCall)
        return DirectAccess(id, *handle, Text(name), kDirectPeek, values, nullptr, byteLength);
    // The item goes behind any already queued, and all of them are sent together. The earlier ones
    // then wait for ZDC_PeekGet, and until they are read the batch counts as busy.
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
    // Waits for the reply and takes the last item, which is the one added above.
    if (Failed(TakeItem(id, true, values, byteLength, 1, nullptr))) return ZDC_Trail(id->status, " :from ZDC_Peek");
    return id->status;
}

HAP_Status *ZDC_PokeAdd(Haptic_ID *id, HAP_Handle handle, const char *name, const void *values) {
    if (!Owned(id, handle)) return ZDC_SetError(id, 12518, "ZDC_PokeAdd(NULL handle)");
    if (!values) return NullArgument(id, "ZDC_PokeAdd", "values");
    const int k = FindElementIndex(*handle, name);
    if (k < 0) return ZDC_SetError(id, 12519, "ZDC_PokeAdd(Param name '%.100s' not found)", Text(name));
    const uint16_t count = ElementsCovered(*handle, k, name);
    uint16_t bytes = 0;
    if (Failed(ZDC_GetPeekLen(id, handle->format, static_cast<uint16_t>(k), count, &bytes)))
        return ZDC_Trail(id->status, " :From ZDC_PokeAdd ");
    // A count of 0 marks the start of a new batch, so the write position is taken back to the
    // beginning.
    if (id->pokeCount == 0) id->pokeBytes = 0;
    // The count travels in one byte, and the request must fit the 1500 bytes a packet may have.
    if (id->pokeCount >= 0xFF || id->pokeBytes + kItemHeader + bytes > kPokeRoom)
        return ZDC_SetError(id, kPokeBatchFull, "ZDC_PokeAdd(Poke batch full)");
    uint8_t *item = id->pokeBatch + id->pokeBytes;
    Put16(item, handle->serverHandle, 0);
    Put16(item + 2, static_cast<uint16_t>(k), 0);
    Put16(item + 4, count, 0);
    // The values are copied now, so the caller may reuse its buffer before the batch is sent. It
    // must hold the whole range: a group of three 4-byte elements reads 12 bytes and makes an item
    // of 18.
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
    // Fits in the send buffer because ZDC_PokeAdd stops the batch at kPokeRoom.
    std::memcpy(p + kPacketHeader + 1, id->pokeBatch, id->pokeBytes);
    FinishPacket(p, length, 0);
    if (Failed(ZDC_Exchange(id, length, nullptr))) return ZDC_Trail(id->status, " :From ZDC_PokeSend ");
    // Cleared only once the exchange has succeeded; after a failure the items are still queued.
    id->pokeCount = id->pokeBytes = 0;
    return id->status;
}

HAP_Status *ZDC_Poke(Haptic_ID *id, HAP_Handle handle, const char *name, const void *values) {
    if (!Owned(id, handle)) return ZDC_SetError(id, 12526, "ZDC_Poke(NULL handle)");
    if (!values) return NullArgument(id, "ZDC_Poke", "values");
    if (id->commType == kCommFunCall) return DirectAccess(id, *handle, Text(name), kDirectPoke, nullptr, values, nullptr);
    // The send is skipped when the add fails. Pokes queued earlier travel in the same packet,
    // ahead of this one.
    if (Failed(ZDC_PokeAdd(id, handle, name, values)) || Failed(ZDC_PokeSend(id)))
        return ZDC_Trail(id->status, " from ZDC_Poke");
    return id->status;
}

HAP_Status *ZDC_PokeAddDSV(Haptic_ID *id, HAP_Handle dest, const char *destName, HAP_Handle source,
                           const char *sourceName) {
    if (!Owned(id, dest)) return ZDC_SetError(id, 12520, "ZDC_PokeAddDSV(NULL handle_in)");
    // A handle from the connection's list takes precedence, and sourceName is then one of its
    // elements. Otherwise sourceName must start with a special keyword: a null handle with
    // "POSITION1" gives the position code and selector 1.
    const bool haveSource = Owned(id, source);
    uint16_t sourceCode = 0, sourceField = 0;
    if (!haveSource && !FindSpecialSource(sourceName, &sourceCode, &sourceField))
        return ZDC_SetError(id, 12521, "ZDC_PokeAddDSV(NULL handle_source)");
    const int d = FindElementIndex(*dest, destName);
    if (d < 0)
        return ZDC_SetError(id, 12522, "ZDC_PokeAddDSV(Param destination name '%.100s' not found)", Text(destName));
    if (haveSource) {
        const int s = FindElementIndex(*source, sourceName);
        if (s < 0)
            return ZDC_SetError(id, 12523, "ZDC_PokeAddDSV(Param source name '%.100s' not found)", Text(sourceName));
        // The same two words of the request carry either a control and its element or a special
        // code and its selector.
        sourceCode = source->serverHandle;
        // Just the first matching element is linked, even when the name stands for a group; the
        // same holds for the destination.
        sourceField = static_cast<uint16_t>(s);
    }
    uint8_t payload[8];
    Put16(payload, dest->serverHandle, 0);
    Put16(payload + 2, static_cast<uint16_t>(d), 0);
    Put16(payload + 4, sourceCode, 0);
    Put16(payload + 6, sourceField, 0);
    if (Failed(ZDC_SendAndGetPacket(id, id->sendBuf, BuildRequest(id, kPacketAddDSV, payload, sizeof payload))))
        return ZDC_Trail(id->status, " :From ZDC_PokeAddDSV ");
    return id->status;
}

HAP_Status *ZDC_PokeRemoveDSV(Haptic_ID *id, HAP_Handle dest, const char *destName) {
    if (!Owned(id, dest)) return ZDC_SetError(id, 12524, "ZDC_PokeRemoveDSV(NULL handle_in)");
    const int d = FindElementIndex(*dest, destName);
    if (d < 0) return ZDC_SetError(id, 12525, "ZDC_PokeRemoveDSV(Param name '%.100s' not found)", Text(destName));
    // The destination alone identifies the link to remove, so no source is sent.
    uint8_t payload[4];
    Put16(payload, dest->serverHandle, 0);
    Put16(payload + 2, static_cast<uint16_t>(d), 0);
    if (Failed(ZDC_SendAndGetPacket(id, id->sendBuf, BuildRequest(id, kPacketRemoveDSV, payload, sizeof payload))))
        return ZDC_Trail(id->status, " :From ZDC_PokeRemoveDSV ");
    return id->status;
}

// ---- The exported calls ----

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_InstControl(Haptic_ID *id, HAP_Handle *handle, const char *typeCode) {
    // Without a connection there is no status to write to, so this case is answered before id is
    // used. The other exported calls begin the same way.
    if (!id) return NullConnection("CNTR_InstControl");
    Trace(id, "CNTR_InstControl(%d, %d, \"%.40s\")\n", TraceId(id), TraceId(handle), Text(typeCode));
    // The inner functions return id->status on success too, so an error left from an earlier call
    // has to be cleared first or it would be reported again.
    ClearStatus(id);
    return Finish(id, ZDC_Instantiate(id, handle, typeCode), " :From CNTR_InstControl ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_DeInstControl(Haptic_ID *id, HAP_Handle *handle) {
    if (!id) return NullConnection("CNTR_DeInstControl");
    Trace(id, "CNTR_DeInstControl(%d, %d)\n", TraceId(id), TraceId(handle));
    ClearStatus(id);
    return Finish(id, ZDCRemoveControl(id, handle), " :From CNTR_DeInstControl ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_StartControl(Haptic_ID *id, HAP_Handle handle) {
    if (!id) return NullConnection("CNTR_StartControl");
    Trace(id, "CNTR_StartControl(%d, %d)\n", TraceId(id), TraceId(handle));
    ClearStatus(id);
    return Finish(id, ZDC_StartControl(id, handle), " :From CNTR_StartControl ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_StopControl(Haptic_ID *id, HAP_Handle handle) {
    if (!id) return NullConnection("CNTR_StopControl");
    Trace(id, "CNTR_StopControl(%d, %d)\n", TraceId(id), TraceId(handle));
    ClearStatus(id);
    return Finish(id, ZDC_StopControl(id, handle), " :From CNTR_StopControl ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_StartAllControls(Haptic_ID *id) {
    if (!id) return NullConnection("CNTR_StartAllControls");
    Trace(id, "CNTR_StartAllControls(%d)\n", TraceId(id));
    ClearStatus(id);
    // With no controls in the list nothing is sent and the cleared status is returned.
    return Finish(id, StartOrStopAll(id, 1), " :From CNTR_StartAllControls ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_StopAllControls(Haptic_ID *id) {
    if (!id) return NullConnection("CNTR_StopAllControls");
    Trace(id, "CNTR_StopAllControls(%d)\n", TraceId(id));
    ClearStatus(id);
    return Finish(id, StartOrStopAll(id, 0), " :From CNTR_StopAllControls ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PeekAdd(Haptic_ID *id, HAP_Handle handle, const char *name) {
    if (!id) return NullConnection("CNTR_PeekAdd");
    Trace(id, "CNTR_PeekAdd(%d, %d, \"%.60s\")\n", TraceId(id), TraceId(handle), Text(name));
    ClearStatus(id);
    return Finish(id, ZDC_PeekAdd(id, handle, name), " :From CNTR_PeekAdd ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PeekSend(Haptic_ID *id) {
    if (!id) return NullConnection("CNTR_PeekSend");
    Trace(id, "CNTR_PeekSend(%d)\n", TraceId(id));
    ClearStatus(id);
    return Finish(id, ZDC_PeekSend(id), " :From CNTR_PeekSend ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PeekGet(Haptic_ID *id, void *values, uint16_t *byteLength,
                                                   int16_t blocking, int16_t *received) {
    if (!id) return NullConnection("CNTR_PeekGet");
    Trace(id, "CNTR_PeekGet(%d, %d, %d, %d, %d)\n", TraceId(id), TraceId(values), TraceId(byteLength), blocking,
          TraceId(received));
    // Clears the status but not the batch, so items still waiting from the last reply remain
    // available.
    ClearStatus(id);
    return Finish(id, ZDC_PeekGet(id, values, byteLength, blocking, received), " :From CNTR_PeekGet ");
}

// Buffers are traced by address only: their contents are not the call's to read.
extern "C" ZANDREL_EXPORT HAP_Status *CNTR_Peek(Haptic_ID *id, HAP_Handle handle, const char *name,
                                                uint16_t *byteLength, void *values) {
    if (!id) return NullConnection("CNTR_Peek");
    Trace(id, "CNTR_Peek(%d, %d, \"%.40s\", %d, %d)\n", TraceId(id), TraceId(handle), Text(name), TraceId(byteLength),
          TraceId(values));
    ClearStatus(id);
    return Finish(id, ZDC_Peek(id, handle, name, byteLength, values), " :From CNTR_Peek ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PokeAdd(Haptic_ID *id, HAP_Handle handle, const char *name,
                                                   const void *values) {
    if (!id) return NullConnection("CNTR_PokeAdd");
    Trace(id, "CNTR_PokeAdd(%d, %d, \"%.40s\", %d)\n", TraceId(id), TraceId(handle), Text(name), TraceId(values));
    ClearStatus(id);
    return Finish(id, ZDC_PokeAdd(id, handle, name, values), " :From CNTR_PokeAdd ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PokeSend(Haptic_ID *id) {
    if (!id) return NullConnection("CNTR_PokeSend");
    Trace(id, "CNTR_PokeSend(%d)\n", TraceId(id));
    ClearStatus(id);
    return Finish(id, ZDC_PokeSend(id), " :From CNTR_PokeSend ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_Poke(Haptic_ID *id, HAP_Handle handle, const char *name,
                                                const void *values) {
    if (!id) return NullConnection("CNTR_Poke");
    Trace(id, "CNTR_Poke(%d, %d, \"%.40s\", %d)\n", TraceId(id), TraceId(handle), Text(name), TraceId(values));
    ClearStatus(id);
    // By now the inner calls have added their own trail segments, so the exported call's name
    // comes last.
    return Finish(id, ZDC_Poke(id, handle, name, values), " :From CNTR_Poke ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PokeAddDSV(Haptic_ID *id, HAP_Handle dest, const char *destName,
                                                      HAP_Handle source, const char *sourceName) {
    if (!id) return NullConnection("CNTR_PokeAddDSV");
    Trace(id, "CNTR_PokeAddDSV(%d, %d, %.30s, %d, %.30s)\n", TraceId(id), TraceId(dest), Text(destName),
          TraceId(source), Text(sourceName));
    ClearStatus(id);
    return Finish(id, ZDC_PokeAddDSV(id, dest, destName, source, sourceName), " :From CNTR_PokeAddDSV ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_PokeRemoveDSV(Haptic_ID *id, HAP_Handle dest, const char *destName) {
    if (!id) return NullConnection("CNTR_PokeRemoveDSV");
    Trace(id, "CNTR_PokeRemoveDSV(%d, %d, \"%.60s\")\n", TraceId(id), TraceId(dest), Text(destName));
    ClearStatus(id);
    return Finish(id, ZDC_PokeRemoveDSV(id, dest, destName), " :From CNTR_PokeRemoveDSV ");
}

extern "C" ZANDREL_EXPORT HAP_Status *CNTR_GetControlTypeName(Haptic_ID *id, HAP_Handle handle, char *typeCode) {
    if (!id) return NullConnection("CNTR_GetControlTypeName");
    Trace(id, "CNTR_GetControlTypeName(%d, %d, %d)\n", TraceId(id), TraceId(handle), TraceId(typeCode));
    ClearStatus(id);
    if (!typeCode) return NullArgument(id, "CNTR_GetControlTypeName", "typeCode");
    // The caller's buffer must be as large as the typeCode field of ClientControl, as that size is
    // the limit used. A handle that is not in the list gives an empty string without an error, and
    // is not read.
    std::snprintf(typeCode, sizeof(ClientControl::typeCode), "%s", Owned(id, handle) ? handle->typeCode : "");
    return id->status;
}

// Gives code outside this file the same membership test, which itself is local to it.
bool ZDC_OwnsHandle(const Haptic_ID *id, HAP_Handle handle) { return Owned(id, handle); }
