// Control records: reading the Instantiate reply, looking element names up, creating, removing,
// starting and stopping server instances.
#include <cstring>
#include <memory>
#include <new>

#include "client/bounded_text.h"
#include "client/control_internal.h"
#include "client/packet_exchange.h"
#include "controls/framework/cntl_instance.h"
#include "protocol/packet_layout.h"
#include "servo/server_lock.h"

namespace {

// Keeps the client's records of the controls a server has created for a connection.
// ZDC_Instantiate sends a request, parses the reply into a ClientControl, puts it at the front of
// id->controls and hands out a raw pointer to it as the handle; the list owns the record.
// Starting, stopping and removing by handle first look that pointer up with ZDC_OwnsHandle, then
// send the server's own handle number. Element lookups and byte lengths rely on format and
// elementNames staying parallel, one entry per element. Failures are left in id->status, and
// ZDC_Trail adds the name of the call they passed through.
bool IsSeparator(char c) { return c == ' ' || c == ',' || c == '\t'; }

// Reads the Instantiate reply into a record. False when the reply does not hold what its lengths say.
bool ParseInstantiateReply(const uint8_t *reply, ClientControl &c) {
    if (!reply || reply[0] != kPacketInstantiate) return false;
    const size_t length = Get16(reply + 1, 0);
    if (length < 12 || length > kClientBufferSize) return false;
    const size_t f = Get16(reply + 7, 0);
    if (12 + f > length) return false;
    const size_t n = Get16(reply + 9 + f, 0);
    if (12 + f + n > length) return false;
    c.serverHandle = Get16(reply + 5, 0);
    c.format.assign(reinterpret_cast<const char *>(reply + 9), f);
    c.names.assign(reinterpret_cast<const char *>(reply + 11 + f), n);
    c.elementCount = static_cast<uint16_t>(f);
    c.elementNames.clear();
    for (size_t at = 0; at < c.names.size();) {
        while (at < c.names.size() && IsSeparator(c.names[at])) ++at;
        size_t end = at;
        while (end < c.names.size() && !IsSeparator(c.names[end])) ++end;
        if (end > at) c.elementNames.emplace_back(c.names, at, end - at);
        at = end;
    }
    c.stemLengths.clear();
    for (const std::string &name : c.elementNames) c.stemLengths.push_back(static_cast<uint16_t>(StemLength(name)));
    return c.elementNames.size() == f; // lookups index elementNames by element
}

HAP_Status *StartOrStop(Haptic_ID *id, HAP_Handle handle, uint16_t on) {
    uint8_t payload[4];
    Put16(payload, handle->serverHandle, 0);
    Put16(payload + 2, on, 0);
    return ZDC_Exchange(id, BuildRequest(id, kPacketStartControl, payload, sizeof payload), nullptr);
}

} // namespace

// The first failure ends the walk; controls already switched are not switched back.
HAP_Status *ZDC_StartOrStopAll(Haptic_ID *id, uint16_t on) {
    for (const auto &c : id->controls) {
        if (Failed(StartOrStop(id, c.get(), on)))
            return ZDC_Trail(id->status, on ? " :From ZDC_StartAllControls " : " :From ZDC_StopAllControls ");
    }
    return id->status;
}

namespace {
HAP_Status *NewRecord(Haptic_ID *id, HAP_Handle *handle, const char *code, const uint8_t *reply);
} // namespace

// Handles are pointers into the connection's list: one that is not there (another connection's,
// or a copy kept after removal) is treated as empty and never dereferenced.
bool ZDC_OwnsHandle(const Haptic_ID *id, HAP_Handle handle) {
    if (!handle) return false;
    for (const auto &c : id->controls)
        if (c.get() == handle) return true;
    return false;
}

int FindElementIndex(const ClientControl &control, const char *name) {
    if (!name || !*name) return -1;
    const size_t length = std::strlen(name);
    if (control.lastIndex >= 0 && control.lastName.size() == length &&
        std::memcmp(control.lastName.data(), name, length) == 0)
        return control.lastIndex;
    const bool exact = length > 0 && IsDigit(name[length - 1]);
    // Lengths first: most elements are passed over without looking at a character.
    for (size_t k = 0; k < control.elementNames.size(); ++k) {
        const std::string &element = control.elementNames[k];
        const size_t n = exact ? element.size() : control.stemLengths[k];
        if (n == length && std::memcmp(element.data(), name, n) == 0) {
            control.lastName.assign(name, length);
            control.lastIndex = static_cast<int>(k);
            return control.lastIndex;
        }
    }
    return -1;
}

HAP_Status *ZDC_GetPeekLen(Haptic_ID *id, const std::string &format, uint16_t first, uint16_t count,
                           uint16_t *byteLength) {
    if (first > format.size() || static_cast<size_t>(first) + count > format.size())
        return ZDC_SetError(id, 12500, "ZDC_GetPeekLen(offset/len exceeds format length)");
    uint32_t total = 0;
    for (size_t k = first; k < static_cast<size_t>(first) + count; ++k) {
        const uint16_t size = KindSize(format[k]);
        // A kind of size 0 ends the sum without an error, so the length covers just the elements
        // before it.
        if (size == 0) break;
        total += size;
    }
    *byteLength = static_cast<uint16_t>(total);
    return id->status;
}

HAP_Status *ZDC_Instantiate(Haptic_ID *id, HAP_Handle *handle, const char *typeCode) {
    if (!handle) return NullArgument(id, "ZDC_Instantiate", "handle address");
    if (*handle) return ZDC_SetError(id, 12509, "ZDC_Instantiate: Non-NULL handle_in");
    const char *code = Text(typeCode);
    const uint8_t *reply = nullptr;
    if (Failed(ZDC_Exchange(id, BuildRequest(id, kPacketInstantiate, code, std::strlen(code)), &reply)))
        return ZDC_Trail(id->status, " :From ZDC_Instantiate ");
    try {
        return NewRecord(id, handle, code, reply);
    } catch (const std::bad_alloc &) {
        // The instance exists on the server: it goes too, with its record if that was made.
        if (*handle) {
            ZDCRemoveControl(id, handle);
        } else if (reply && reply[0] == kPacketInstantiate) {
            uint8_t payload[2];
            Put16(payload, Get16(reply + 5, 0), 0);
            ZDC_Exchange(id, BuildRequest(id, kPacketDeInstantiate, payload, sizeof payload), nullptr);
        }
        *handle = nullptr;
        return ZDC_SetError(id, kClientOutOfMemory, "ZDC_Instantiate(No memory for the record of '%.40s')",
                            code);
    }
}

namespace {

// The client's record of an instance the server just made, from its Instantiate reply.
HAP_Status *NewRecord(Haptic_ID *id, HAP_Handle *handle, const char *code, const uint8_t *reply) {
    auto record = std::make_unique<ClientControl>();
    if (!ParseInstantiateReply(reply, *record))
        return ZDC_SetError(id, kBadInstantiateReply, "ZDC_Instantiate(Malformed reply for '%.40s')", code);
    ClientControl &c = *record;
    CopyBounded(c.typeCode, code);
    c.runLength.assign(c.elementCount, 0);
    c.runBytes.assign(c.elementCount, 0);
    // In the list and the handle at once, so that a failure below leaves a record HAP_Close removes.
    id->controls.push_front(std::move(record));
    *handle = &c;
    if (id->commType == kCommFunCall) {
        ServerLock lock;
        const CntlInstance *inst = LiveInstance(c.serverHandle);
        c.serverGeneration = inst ? inst->generation : 0; // 0 is never a registry's: the record stays inert
    }
    // From the last element back: a run grows while the group (the name without its digits) stays.
    uint16_t run = 0;
    std::string group;
    for (size_t i = c.elementCount; i-- > 0;) {
        const std::string &name = c.elementNames[i];
        std::string stem(name, 0, StemLength(name));
        run = (run > 0 && stem == group) ? static_cast<uint16_t>(run + 1) : 1;
        group = std::move(stem);
        c.runLength[i] = run;
        if (Failed(ZDC_GetPeekLen(id, c.format, static_cast<uint16_t>(i), run, &c.runBytes[i])))
            return ZDC_Trail(id->status, " from ZDC_InstControl");
    }
    return id->status;
}

} // namespace

HAP_Status *ZDCRemoveControl(Haptic_ID *id, HAP_Handle *handle) {
    if (!handle || !ZDC_OwnsHandle(id, *handle)) return ZDC_SetError(id, 12510, "ZDCRemoveControl(NULL handle)");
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
        // The server is asked first: if this fails, the record, the list and the caller's handle
        // are unchanged and the removal can be tried again.
        if (Failed(ZDC_Exchange(id, BuildRequest(id, kPacketDeInstantiate, payload, sizeof payload), nullptr)))
            return ZDC_Trail(id->status, " :From ZDCRemoveControl ");
    }
    // The connection's own slots may point at this record too. One left set would make the next
    // read through it use a destroyed record.
    for (HAP_Handle *own : {&id->posCntl, &id->velCntl, &id->accCntl, &id->forceCntl, &id->toggleCntl,
                            &id->valuatorCntl, &id->timeCntl})
        if (*own == c) *own = nullptr;
    *handle = nullptr;
    id->controls.remove_if([c](const std::unique_ptr<ClientControl> &p) { return p.get() == c; });
    return id->status;
}

HAP_Status *ZDC_StartControl(Haptic_ID *id, HAP_Handle handle) {
    if (!ZDC_OwnsHandle(id, handle)) return ZDC_SetError(id, 12511, "ZDC_StartControl(NULL handle)");
    if (Failed(StartOrStop(id, handle, 1))) return ZDC_Trail(id->status, " :From ZDC_StartControl ");
    return id->status;
}

HAP_Status *ZDC_StopControl(Haptic_ID *id, HAP_Handle handle) {
    if (!ZDC_OwnsHandle(id, handle)) return ZDC_SetError(id, 12512, "ZDC_StopControl(NULL handle)");
    if (Failed(StartOrStop(id, handle, 0))) return ZDC_Trail(id->status, " :From ZDC_StopControl ");
    return id->status;
}

