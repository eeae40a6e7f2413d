// DSV links requested by name: a field of another control or a device quantity as the source.
#include <cstring>

#include "client/control_internal.h"
#include "client/packet_exchange.h"
#include "controls/framework/cntl_instance.h"
#include "protocol/packet_layout.h"

namespace {

// A selector of 0 or more is sent as it stands: TIME and ELAPSED share one code and differ by
// selector 0 or 1.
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
    uint32_t v = 0;
    for (; IsDigit(*text); ++text) {
        v = v * 10 + static_cast<uint32_t>(*text - '0');
        // Testing after each digit keeps v at 655359 or less, so the 32-bit arithmetic cannot
        // wrap. "70000" passes 7000, reaches 70000 and returns 65535.
        if (v > 0xFFFF) return 0xFFFF;
    }
    return static_cast<uint16_t>(v);
}

bool FindSpecialSource(const char *name, uint16_t *code, uint16_t *selector) {
    if (!name) return false;
    // The first match wins. No keyword here begins with another; a new one that does must stand
    // before the shorter one.
    for (const SpecialSource &s : kSpecialSources) {
        size_t n = std::strlen(s.keyword);
        // Compares the keyword's length only, so "POSITION2" matches over eight characters and the
        // selector is read from the "2". Plain "POSITION" gives selector 0.
        if (std::strncmp(name, s.keyword, n) != 0) continue;
        *code = s.code;
        *selector = s.selector >= 0 ? static_cast<uint16_t>(s.selector) : SelectorAt(name + n);
        return true;
    }
    return false;
}

} // namespace

HAP_Status *ZDC_PokeAddDSV(Haptic_ID *id, HAP_Handle dest, const char *destName, HAP_Handle source,
                           const char *sourceName) {
    if (!ZDC_OwnsHandle(id, dest)) return ZDC_SetError(id, 12520, "ZDC_PokeAddDSV(NULL handle_in)");
    // An owned source handle takes precedence, and sourceName is then a field name even if it
    // spells a keyword. Keywords are tried only without one.
    const bool haveSource = ZDC_OwnsHandle(id, source);
    uint16_t sourceCode = 0, sourceField = 0;
    if (!haveSource && !FindSpecialSource(sourceName, &sourceCode, &sourceField))
        return ZDC_SetError(id, 12521, "ZDC_PokeAddDSV(NULL handle_source)");
    const int d = FindElementIndex(*dest, destName);
    if (d < 0)
        return ZDC_SetError(id, 12522, "ZDC_PokeAddDSV(Param destination name '%.100s' not found)", Text(destName));
    // The server handle takes the place of the device code, so the request has the same shape for
    // both kinds of source.
    if (haveSource) {
        const int s = FindElementIndex(*source, sourceName);
        if (s < 0)
            return ZDC_SetError(id, 12523, "ZDC_PokeAddDSV(Param source name '%.100s' not found)", Text(sourceName));
        sourceCode = source->serverHandle;
        sourceField = static_cast<uint16_t>(s);
    }
    // Four 16-bit values: destination instance and element, then source and its element or
    // selector. No count is sent, so a group name stands for its first element.
    uint8_t payload[8];
    Put16(payload, dest->serverHandle, 0);
    Put16(payload + 2, static_cast<uint16_t>(d), 0);
    Put16(payload + 4, sourceCode, 0);
    Put16(payload + 6, sourceField, 0);
    if (Failed(ZDC_SendAndGetPacket(id, id->sendBuf, BuildRequest(id, kPacketAddDSV, payload, sizeof payload))))
        return ZDC_Trail(id->status, " :From ZDC_PokeAddDSV ");
    return id->status;
}

// The destination element alone identifies the link, so no source is asked for. Ownership is
// checked before the name lookup because that lookup dereferences the handle.
HAP_Status *ZDC_PokeRemoveDSV(Haptic_ID *id, HAP_Handle dest, const char *destName) {
    if (!ZDC_OwnsHandle(id, dest)) return ZDC_SetError(id, 12524, "ZDC_PokeRemoveDSV(NULL handle_in)");
    const int d = FindElementIndex(*dest, destName);
    if (d < 0) return ZDC_SetError(id, 12525, "ZDC_PokeRemoveDSV(Param name '%.100s' not found)", Text(destName));
    uint8_t payload[4];
    Put16(payload, dest->serverHandle, 0);
    Put16(payload + 2, static_cast<uint16_t>(d), 0);
    if (Failed(ZDC_SendAndGetPacket(id, id->sendBuf, BuildRequest(id, kPacketRemoveDSV, payload, sizeof payload))))
        return ZDC_Trail(id->status, " :From ZDC_PokeRemoveDSV ");
    return id->status;
}

