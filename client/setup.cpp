// Setup lines, configuration files, setup queries and the device description.
#include "client/setup.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "client/packet_exchange.h"
#include "client/bounded_text.h"
#include "client/status.h"
#include "client/text_lines.h"
#include "protocol/packet_layout.h"

namespace {

// Sends configuration to the server as "name: value" lines and keeps the connection's device
// description in step with the answers. A configuration file is read twice: the first pass takes
// counts and device names locally, the second sends the lines, and then the server is queried for
// what it holds. Query answers go through ZDC_ApplyAnswer into deviceDesc, deviceInfo and units.
// Counts must come before axis records, because they size the tables the records are stored in.
constexpr const char *kKeyEnd = " :,\t";
constexpr const char *kValueEnd = " ,\t";
constexpr size_t kLineMax = kTextLineMax;

// Tests the first character only, so an indented '!' does not make a line a comment.
bool Skipped(const char *line) { return line[0] == '\0' || line[0] == '!'; }

// False when there was no memory for the records: the count then stays at what every table holds.
bool ResizeAxes(Haptic_ID *id) {
    DeviceDesc &d = id->deviceDesc;
    const uint16_t total = static_cast<uint16_t>(d.numPAxes + d.numNPAxes);
    bool ok = true;
    try {
        d.axes.resize(total, {});
        id->axisMin.resize(total, 0);
        id->axisMax.resize(total, 0);
        id->axisMaxForce.resize(total, 0);
    } catch (const std::bad_alloc &) {
        ok = false;
    }
    size_t held = total;
    for (size_t n : {d.axes.size(), id->axisMin.size(), id->axisMax.size(), id->axisMaxForce.size()})
        held = n < held ? n : held;
    d.totalAxes = static_cast<uint16_t>(held);
    id->deviceInfo.axisMin = id->axisMin.data();
    id->deviceInfo.axisMax = id->axisMax.data();
    id->deviceInfo.axisMaxForce = id->axisMaxForce.data();
    return ok;
}

HAP_Status *NoMemoryForAxes(Haptic_ID *id, const char *call) {
    DeviceDesc &d = id->deviceDesc;
    return ZDC_SetError(id, kClientOutOfMemory, "%s(No memory for %u axis records)", call,
                        static_cast<unsigned>(d.numPAxes + d.numNPAxes));
}

// Clamps to what 16 bits hold: "-1" gives 0, "70000" gives 65535, and text that is no number gives
// 0.
uint16_t Count(const char *value) {
    long v = std::strtol(value, nullptr, 10);
    return static_cast<uint16_t>(v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : v);
}

} // namespace

HAP_Status *ZDC_ApplyAnswer(Haptic_ID *id, const char *name, const char *value) {
    char first[100];
    Token(value, kValueEnd, first, sizeof first);
    DeviceDesc &d = id->deviceDesc;
    if (std::strcmp(name, "NumPAxes") == 0) {
        d.numPAxes = Count(first);
        id->deviceInfo.numAxes = static_cast<int16_t>(d.numPAxes);
        if (!ResizeAxes(id)) return NoMemoryForAxes(id, "ZDC_GetSetupData");
    } else if (std::strcmp(name, "NumNPAxes") == 0) {
        d.numNPAxes = Count(first);
        id->deviceInfo.numValuators = static_cast<int16_t>(d.numNPAxes);
        if (!ResizeAxes(id)) return NoMemoryForAxes(id, "ZDC_GetSetupData");
    } else if (std::strcmp(name, "NumToggles") == 0) {
        d.numToggles = Count(first);
        id->deviceInfo.numToggles = static_cast<int16_t>(d.numToggles);
    } else if (std::strcmp(name, "DeviceType") == 0) {
        CopyBounded(d.deviceType, first);
    } else if (std::strcmp(name, "Servo") == 0) {
        CopyBounded(d.servo, first);
    } else if (std::strcmp(name, "Units") == 0) {
        if (!std::strcmp(first, "METRIC") || !std::strcmp(first, "0")) id->units = 0;
        else if (!std::strcmp(first, "NORMALIZED") || !std::strcmp(first, "1")) id->units = 1;
        else if (!std::strcmp(first, "NATIVE") || !std::strcmp(first, "2")) id->units = 2;
        else return ZDC_SetError(id, 12011, "Units");
    } else if (std::strcmp(name, "Trace") == 0) {
        if (!std::strcmp(first, "ON") || !std::strcmp(first, "TRUE")) id->traceOn = 1;
        else if (!std::strcmp(first, "OFF") || !std::strcmp(first, "FALSE")) id->traceOn = 0;
        else return ZDC_SetError(id, 12000, "Trace");
    } else if (std::strncmp(name, "Axis", 4) == 0 && name[4] >= '0' && name[4] <= '9') {
        unsigned long n = std::strtoul(name + 4, nullptr, 10);
        // The tables may be smaller than the count the server has (a file refused half-way).
        if (n >= d.totalAxes || n >= d.axes.size() || n >= id->axisMin.size()) return id->status;
        const char *p = value;
        for (int k = 0; k < 7; ++k) {
            char v[100];
            p = Token(p, kValueEnd, v, sizeof v);
            if (!v[0]) break;
            d.axes[n][k] = std::strtof(v, nullptr);
        }
        id->axisMin[n] = d.axes[n][1];
        id->axisMax[n] = d.axes[n][2];
        id->axisMaxForce[n] = d.axes[n][5];
    }
    return id->status;
}

HAP_Status *ZDC_SendSetupLine(Haptic_ID *id, const char *name, const char *value) {
    if (!name) name = "";
    if (!value || !value[0])
        return ZDC_SetError(id, 12501, "ZDC_SendSetupLine: %.900s name/value pair is missing value", name);
    // Tracing is a setting of this side of the connection; the server ignores the line.
    if (std::strcmp(name, "Trace") == 0 && Failed(ZDC_ApplyAnswer(id, name, value))) return id->status;
    char text[kClientBufferSize];
    // snprintf returns the length the full text needs, not what it stored, so a cut line is never
    // sent: above 1496 characters BuildRequest returns 1501 and the send fails with 12506.
    int n = std::snprintf(text, sizeof text, "%s: %s", name, value);
    size_t length = n < 0 ? sizeof text : static_cast<size_t>(n); // too long: refused by the send below
    uint16_t packet = BuildRequest(id, kPacketSetup, text, length);
    if (Failed(ZDC_SendAndGetPacket(id, id->sendBuf, packet))) return ZDC_Trail(id->status, " :From ZDC_SendSetupLine ");
    return id->status;
}

namespace {

// Sends the file's lines; the last failure is returned after every line was tried. A line
// without a value ends the pass at once and sets missingValue.
HAP_Status SendSetupLines(Haptic_ID *id, FILE *f, bool *missingValue) {
    char line[kLineMax], key[kLineMax], value[kLineMax];
    DeviceDesc &d = id->deviceDesc;
    while (ReadLine(f, line, sizeof line)) {
        if (Skipped(line)) continue;
        const char *rest = Token(line, kKeyEnd, key, sizeof key);
        if (*rest) ++rest; // past the separator that ended the key
        Token(rest, kValueEnd, value, sizeof value);
        if (!std::strcmp(key, "NumPAxes")) d.numPAxes = Count(value);
        else if (!std::strcmp(key, "NumToggles")) d.numToggles = Count(value);
        else if (!std::strcmp(key, "NumNPAxes")) d.numNPAxes = Count(value);
        else if (!std::strcmp(key, "DeviceType")) CopyBounded(d.deviceType, value);
        else if (!std::strcmp(key, "Servo")) CopyBounded(d.servo, value);
    }
    // Every record the counts name has storage, however the file ends.
    if (!ResizeAxes(id)) return *NoMemoryForAxes(id, "ZDC_SendSetupFile");
    std::rewind(f);
    HAP_Status failure{};
    while (ReadLine(f, line, sizeof line)) {
        if (Skipped(line)) continue;
        const char *p = line;
        while (*p && std::strchr(kKeyEnd, *p)) ++p;
        const char *keyStart = p;
        while (*p && !std::strchr(kKeyEnd, *p)) ++p;
        std::snprintf(key, sizeof key, "%.*s", static_cast<int>(p - keyStart), keyStart);
        const char *rest = *p ? p + 1 : p; // the value is the whole rest after the separator
        if (!key[0]) continue;             // a line of separators only says nothing
        if (!rest[0]) {
            ZDC_SetError(id, 12508, "ZDC_SendSetupFile: %.900s name/value pair is missing value", key);
            *missingValue = true;
            return *id->status;
        }
        // A failed line does not stop the file; the last failure is the one reported.
        HAP_Status before = *id->status;
        ClearStatus(id);
        if (Failed(ZDC_SendSetupLine(id, key, rest))) failure = *id->status;
        else *id->status = before;
    }
    return failure;
}

} // namespace

HAP_Status *ZDC_SendSetupFile(Haptic_ID *id, const char *fileName) {
    // The file is opened before anything is sent: once "Version: 1.0" went out, the server counts
    // records the old way until "Version: 2.0" follows, so every way out after it sends that line.
    FILE *f = fileName ? std::fopen(fileName, "r") : nullptr;
    if (!f) return ZDC_SetError(id, 12001, "'%.900s' file not found", fileName ? fileName : "");
    if (Failed(ZDC_SendSetupLine(id, "Version:", "1.0"))) {
        std::fclose(f);
        return ZDC_Trail(id->status, " :from ZDC_SendSetupFile");
    }
    bool missingValue = false;
    HAP_Status failure = SendSetupLines(id, f, &missingValue);
    std::fclose(f);
    if (Failed(&failure)) ClearStatus(id);
    if (Failed(ZDC_SendSetupLine(id, "Version:", "2.0")) || Failed(&failure)) {
        if (!Failed(&failure)) return ZDC_Trail(id->status, " :from ZDC_SendSetupFile");
        *id->status = failure; // the file's own failure is the one reported
        return missingValue ? id->status : ZDC_Trail(id->status, " :from ZDC_SendSetupFile");
    }
    if (Failed(ZDC_FetchDeviceInfo(id))) return ZDC_Trail(id->status, " from ZDC_SendSetupFile");
    return id->status;
}

// Asks by sending the name with an empty value. For a reply "NumPAxes: 2" the first loop skips
// "NumPAxes:", the second the blank, and value receives "2".
HAP_Status *ZDC_GetSetupData(Haptic_ID *id, const char *name, char *value, size_t capacity) {
    char text[120];
    std::snprintf(text, sizeof text, "%.100s: ", name);
    const uint8_t *reply = nullptr;
    if (Failed(ZDC_Exchange(id, BuildRequest(id, kPacketSetup, text, std::strlen(text)), &reply)))
        return ZDC_Trail(id->status, " :From ZDC_GetSetupData");
    uint16_t length = Get16(reply + 1, 0);
    // A reply that is all frame and no payload means the server has no such name.
    if (length <= kPacketFrame) return ZDC_SetError(id, 12502, "ZDC_GetSetupData(name '%.100s' not found)", name);
    const char *p = reinterpret_cast<const char *>(reply + 3);
    const char *end = reinterpret_cast<const char *>(reply + length - 1);
    while (p < end && *p != ' ' && *p != ',') ++p;
    while (p < end && *p == ' ') ++p;
    size_t n = static_cast<size_t>(end - p);
    if (capacity == 0) return id->status;
    // A value too long for the caller's buffer is cut to leave room for the terminator, and the
    // cut text is also what gets applied.
    if (n >= capacity) n = capacity - 1;
    std::memcpy(value, p, n);
    value[n] = '\0';
    if (Failed(ZDC_ApplyAnswer(id, name, value))) return ZDC_Trail(id->status, " :From ZDC_GetSetupData");
    return id->status;
}

HAP_Status *ZDC_FetchDeviceInfo(Haptic_ID *id) {
    // Both axis counts are fetched before the loop below, since totalAxes is their sum and bounds
    // it.
    for (const char *name : {"NumNPAxes", "NumToggles", "NumPAxes", "Units"}) {
        if (Failed(ZDC_GetSetupData(id, name, id->setupValue, sizeof id->setupValue)))
            return ZDC_Trail(id->status, " :from HAP_GetDeviceInfo");
    }
    for (uint16_t n = 0; n < id->deviceDesc.totalAxes; ++n) {
        std::snprintf(id->setupName, sizeof id->setupName, "Axis%u", n);
        if (Failed(ZDC_GetSetupData(id, id->setupName, id->setupValue, sizeof id->setupValue)))
            return ZDC_Trail(id->status, " :from HAP_GetDeviceInfo");
    }
    // Runs after the axis queries, which would otherwise overwrite these limits. Valuators keep
    // the server's values.
    if (id->units == 1) {
        for (uint16_t n = 0; n < id->deviceDesc.numPAxes && n < id->axisMin.size(); ++n) {
            id->axisMin[n] = -1.0f;
            id->axisMax[n] = 1.0f;
            id->axisMaxForce[n] = 1.0f;
        }
    }
    return id->status;
}
