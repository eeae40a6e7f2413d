// Carrying out control lines.
#include "hapsim/sim_control.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "hapsim/ft_sensor.h"
#include "hapsim/sim_log.h"
#include "servo/line_tokens.h"

namespace {

// Turns one line of text into a change of the shared SimDevice, or into a request to the caller.
// The sensor is offered the line first; otherwise it is cut into words, and a branch runs only
// when verb, word count and numbers all fit. Lasting faults are left in device.faults for the
// reply path and the event loop. Quitting and line noise go back in ControlOutcome, because only
// the loop can end the run or write to the host.
constexpr int kMaxGarbage = 4096;

// Writes *out only on success. An empty range refuses everything: with no toggles, high is -1 and
// even "0" fails.
bool Integer(const char *text, long low, long high, long *out) {
    if (!text) return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || v < low || v > high) return false;
    *out = v;
    return true;
}

bool Real(const char *text, double *out) {
    if (!text) return false;
    ClassicNumbers numbers;
    char *end = nullptr;
    double v = std::strtod(text, &end);
    // There is no errno test here: an overflow such as "1e999" comes back infinite and isfinite
    // refuses it, along with "inf" and "nan".
    if (end == text || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

} // namespace

void ControlLines::ReportOverlong() {
    // One of the kMax bytes holds the terminator, so the longest line that passes has 255
    // characters.
    SimLog("control line longer than %zu characters ignored", kMax - 1);
}

void LineNoise(uint8_t *out, size_t n) {
    uint32_t state = 0x2545F491u;
    for (size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps at 32 bits, and the top byte is used because the low bits of
        // such a generator repeat after a few steps.
        state = state * 1664525u + 1013904223u;
        uint8_t b = static_cast<uint8_t>(state >> 24);
        // FE becomes 7E and FF becomes 7F; other bytes pass unchanged.
        out[i] = b >= 0xFE ? static_cast<uint8_t>(b - 0x80) : b;
    }
}

ControlOutcome ApplyControlLine(const char *text, SimDevice &device, double now) {
    ControlOutcome outcome;
    if (device.sensor && device.sensor->Control(text)) return outcome;
    char copy[ControlLines::kMax];
    std::strncpy(copy, text, sizeof copy - 1);
    copy[sizeof copy - 1] = '\0';
    char *cursor = copy;
    const char *words[4] = {};
    int count = 0;
    for (const char *w; count < 4 && (w = NextToken(cursor, " \t\r")) != nullptr;) words[count++] = w;
    if (count == 0) return outcome;
    // No command here has more than four words, so a word after the fourth only has to make want()
    // fail.
    const bool extra = NextToken(cursor, " \t\r") != nullptr;
    const char *verb = words[0];
    auto want = [&](int n) { return count == n && !extra; };
    long index = 0;
    double value = 0;
    // The counts are signed so that count - 1 is -1 for an empty device instead of wrapping to a
    // huge index limit.
    const long axes = device.physics.Axes();
    const long toggles = static_cast<long>(device.toggles.size());
    const long valuators = static_cast<long>(device.valuators.size());

    if (std::strcmp(verb, "quit") == 0 && want(1)) {
        outcome.quit = true;
    } else if ((std::strcmp(verb, "press") == 0 || std::strcmp(verb, "release") == 0) && want(2) &&
               Integer(words[1], 0, toggles - 1, &index)) {
        device.toggles[static_cast<size_t>(index)] = verb[0] == 'p' ? 1 : 0;
    } else if (std::strcmp(verb, "valuator") == 0 && want(3) && Integer(words[1], 0, valuators - 1, &index) &&
               Real(words[2], &value)) {
        device.valuators[static_cast<size_t>(index)] = value;
    } else if (std::strcmp(verb, "push") == 0 && want(3) && Integer(words[1], 0, axes - 1, &index) &&
               Real(words[2], &value)) {
        device.physics.Body(static_cast<int>(index)).hand = value;
    } else if (std::strcmp(verb, "place") == 0 && want(3) && Integer(words[1], 0, axes - 1, &index) &&
               Real(words[2], &value)) {
        device.physics.Place(static_cast<int>(index), value);
    } else if (std::strcmp(verb, "drop") == 0 && want(1)) {
        outcome.fault = true;
        ++device.faults.dropReplies;
    } else if (std::strcmp(verb, "corrupt") == 0 &&
               (want(1) || (want(2) && Integer(words[1], 0, 4095, &index)))) {
        outcome.fault = true;
        ++device.faults.corruptReplies;
        // A bare "corrupt" leaves index at 0, the first byte. The setting is shared, so a later
        // line also moves the byte for corruptions still pending.
        device.faults.corruptByte = static_cast<int>(index);
    } else if (std::strcmp(verb, "garbage") == 0 && want(2) && Integer(words[1], 1, kMaxGarbage, &index)) {
        outcome.fault = true;
        outcome.garbage = static_cast<int>(index);
    } else if ((std::strcmp(verb, "silent") == 0 || std::strcmp(verb, "stall") == 0) && want(2)) {
        outcome.fault = true;
        // The second letter tells "silent" from "stall".
        double &until = verb[1] == 'i' ? device.faults.silentUntil : device.faults.stallUntil;
        if (std::strcmp(words[1], "forever") == 0) {
            until = kNever;
        } else if (std::strcmp(words[1], "off") == 0) {
            until = 0;
        } else if (Integer(words[1], 0, 3600000, &index)) {
            // Milliseconds to seconds: "silent 500" at now = 12.0 gives 12.5.
            until = now + static_cast<double>(index) / 1000;
        } else {
            // Taken back so that the loop records no fault event for a refused line.
            outcome.fault = false;
            SimLog("control line not understood: %s", text);
        }
    } else if (std::strcmp(verb, "unplug") == 0 && want(1)) {
        device.faults.unplugged = true;
    } else if (std::strcmp(verb, "overflow") == 0 && want(1)) {
        ++device.faults.overflows;
    } else if (std::strcmp(verb, "reconnect") == 0 && want(2) &&
               (std::strcmp(words[1], "yes") == 0 || std::strcmp(words[1], "no") == 0)) {
        outcome.fault = true;
        device.faults.answerReconnect = words[1][0] == 'y';
    } else {
        SimLog("control line not understood: %s", text);
    }
    return outcome;
}
