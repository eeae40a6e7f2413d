// The motion-controller driver's configuration keys: the controllers, their ports, rates, counts
// and switches, checked against the controllers defined.
#include "devices/imc/imc_keys.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/device_channel.h"
#include "devices/imc/imc_state.h"
#include "devices/serial_line.h"
#include "servo/config_reply.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace imc {

// Turns one tokenised configuration line into settings of the driver's controller records, or
// answers a query from them. IMC_Parse picks the branch by the key's leading letters, KeyIndex
// reads the controller number behind them, and the value lands in the ImcRecord that the
// negotiation and the packet writers later work from. An IMC line must define a controller before
// the other indexed keys can reach it. Refused lines record an error and return 0, while an
// unknown switch word or key changes nothing and returns 1.
bool Flag(const char *word, bool numbers, uint16_t &out) {
    if (!std::strcmp(word, "ON") || !std::strcmp(word, "TRUE") || (numbers && !std::strcmp(word, "1"))) {
        out = 1;
        return true;
    }
    if (!std::strcmp(word, "OFF") || !std::strcmp(word, "FALSE") || (numbers && !std::strcmp(word, "0"))) {
        out = 0;
        return true;
    }
    return false;
}

// Accepts exactly one digit from 0 to 7, which lets the callers convert the word by subtracting
// '0'. An empty word, "8" and "12" are refused.
bool IsDigitWord(const char *word) {
    return word[0] >= '0' && word[0] <= '7' && word[1] == '\0';
}

// Defines or changes a controller, or answers a query about it. The values come in the order port,
// baud, axes, toggles, valuators, and those left off the end keep the record's earlier setting.
int ImcLine(ImcState &s, const LineTokens &l, long index, ConfigReply &reply) {
    if (index < 0 || index >= kControllers || index >= static_cast<long>(AxisRecords().size())) {
        RecordServerError(6002, "IMC_Parse(IMC index %ld out of range)", index);
        return 0;
    }
    ImcRecord &r = s.imc[index];
    if (l.IsQuery())
        return reply.AnswerShort("%s  %s %d %d %d %d", l.key, r.portName, r.baud, r.axisCount, r.toggleCount,
                                 r.valuatorCount);
    // Controllers are defined without gaps: with two defined, index 2 appends the third, 0 and 1
    // are changed in place, and 3 is refused.
    if (index > s.imcCount) {
        RecordServerError(6001, "IMC_Parse(IMC's Out of Order)");
        return 0;
    }
    // The open controllers' buffers and record indexes were sized and placed for the negotiated
    // layout, which the servo tick uses as it stands; a new one waits for the next open.
    if (PF_ALL.deviceInitialized) {
        RecordServerError(6513, "IMC_Parse(IMC%ld not changed: the device is open)", index);
        return 0;
    }
    // Everything is checked before anything changes.
    if (std::strlen(l.values[0]) > kPortNameMax) {
        RecordServerError(6005, "IMC_Parse(port name %.40s longer than %zu characters)", l.values[0],
                          kPortNameMax);
        return 0;
    }
    if (LLC_SerialRemoteRefuses(l.values[0])) {
        RecordServerError(
            6007, "IMC_Parse(port %.40s is not open to remote clients; the host allows it with --allow-port)",
            l.values[0]);
        return 0;
    }
    if (l.count > 1 && std::strlen(l.values[1]) > kBaudTextMax) {
        RecordServerError(6006, "IMC_Parse(baud %.40s longer than %zu characters)", l.values[1],
                          kBaudTextMax);
        return 0;
    }
    // The counts are parsed into a local array first, so a bad third count leaves the record as it
    // was.
    long counts[3] = {};
    for (int k = 0; k < 3 && 2 + k < l.count; ++k) {
        counts[k] = LineInteger(l.values[2 + k]);
        if (counts[k] < 0 || counts[k] > kCountMax) {
            RecordServerError(6004, "IMC_Parse(IMC count %.40s outside 0 .. %ld)", l.values[2 + k],
                              kCountMax);
            return 0;
        }
    }
    if (index == s.imcCount) ++s.imcCount;
    std::snprintf(r.portName, sizeof r.portName, "%s", l.values[0]);
    if (l.count < 2) return 1;
    std::snprintf(r.baudText, sizeof r.baudText, "%s", l.values[1]);
    // The text is kept beside the number because LLC_SerialSetBaud takes the text and BaudCode the
    // number.
    r.baud = static_cast<int32_t>(LineInteger(r.baudText));
    uint16_t *fields[3] = {&r.axisCount, &r.toggleCount, &r.valuatorCount};
    for (int k = 0; k < 3; ++k) {
        if (2 + k >= l.count) return 1;
        *fields[k] = static_cast<uint16_t>(counts[k]);
    }
    if (!Relayout(s)) {
        RecordServerError(6079, "IMC_Parse(Alloc_T&A failed)");
        return 0;
    }
    return 1;
}

// A controller an "IMC" line has defined.
bool DefinedController(const ImcState &s, long index) {
    return index >= 0 && index < s.imcCount && index < kControllers;
}

// A key made of fixed letters and a controller number, with the error to record when the number is
// missing.
struct IndexedKeyRule {
    const char *prefix;
    const char *noIndex; // message when the index is missing
    uint16_t noIndexNumber;
};

// The index after the key's letters: 1-based in files before version 2 when the line sets a value.
bool KeyIndex(const LineTokens &l, const IndexedKeyRule &rule, long &index) {
    const char *digits = l.key + std::strlen(rule.prefix);
    if (*digits == '\0') {
        RecordServerError(rule.noIndexNumber, "%s", rule.noIndex);
        return false;
    }
    index = LineInteger(digits);
    // In such a file "FIFO1" sets controller 0, whereas a query for "FIFO1" reads controller 1.
    // "FIFO0" gives -1 when setting, which the callers' range checks refuse. Comparing with 1.999
    // lets a version that rounding left slightly under 2 still count as 2.
    if (PF_ALL.version < 1.999 && !l.IsQuery()) --index;
    return true;
}

// Handles IMC, FIFO and DMO by themselves and the remaining per-controller options through one
// table. Matching is case-sensitive, and by leading letters except for DMO, which must match
// whole.
int IMC_Parse(DeviceChannel &dc, const LineTokens &l, ConfigReply &reply) {
    ImcState &s = DriverState<ImcState>(dc);
    ClassicNumbers numbers;
    if (l.key == nullptr) return 1;
    auto starts = [&](const char *prefix) { return std::strncmp(l.key, prefix, std::strlen(prefix)) == 0; };
    long index = 0;

    if (starts("IMC")) {
        if (!KeyIndex(l, {"IMC", "IMC_Parse(IMC needs index)", 6000}, index)) return 0;
        return ImcLine(s, l, index, reply);
    }
    if (starts("FIFO")) {
        if (!KeyIndex(l, {"FIFO", "IMC_Parse(FIFO needs IMC index)", 6506}, index)) return 0;
        if (!DefinedController(s, index)) {
            RecordServerError(6003, "IMC_Parse(FIFO index %ld out of range)", index);
            return 0;
        }
        ImcRecord &r = s.imc[index];
        if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.fifo);
        // Limited before the cast because fifo holds 16 bits: 40000 is stored as 32767 instead of
        // wrapping to a negative number.
        r.fifo = static_cast<int16_t>(std::clamp(LineInteger(l.values[0]), -32768L, 32767L));
        return 1;
    }
    if (std::strcmp(l.key, "DMO") == 0) {
        // A query reports controller 0's state, not its setting; after a change the two differ
        // until a packet carries the command.
        if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, s.imc[0].dmoState);
        uint16_t v;
        // One DMO line reaches the controllers defined so far. Only the setting changes here; the
        // packet writer sends the command when it finds the setting different from the state.
        if (Flag(l.values[0], true, v))
            for (int c = 0; c < s.imcCount && c < kControllers; ++c) s.imc[c].dmoSetting = v;
        return 1;
    }

    // The per-controller options reach only a controller the device has: an index beyond them
    // would otherwise land on another controller, or on none, without a word.
    static const IndexedKeyRule kOptions[] = {
        {"PktWatchdog", "IMC_Parse(PktWatchdog needs IMC index)", 6507},
        {"Nub", "IMC_Parse(Nub needs IMC index)", 6508},
        {"Mode", "IMC_Parse(Mode needs IMC index)", 6509},
        {"IMode", "IMC_Parse(IMCMode needs IMC index)", 6580},
        {"EncWatchdog", "IMC_Parse(EncWatchdog needs IMC index)", 6511},
        {"TRGThresh", "IMC_Parse(TRGThresh needs IMC index)", 6512},
    };
    // The first rule whose letters begin the key handles it and returns. "Mode" cannot catch
    // "IMode0", since the comparison starts at the key's first letter.
    for (const IndexedKeyRule &rule : kOptions) {
        if (!starts(rule.prefix)) continue;
        if (!KeyIndex(l, rule, index)) return 0;
        if (!DefinedController(s, index)) {
            RecordServerError(6514, "IMC_Parse(%s index %ld out of range)", rule.prefix, index);
            return 0;
        }
        ImcRecord &r = s.imc[index];
        const char *p = rule.prefix;
        // The packet format was negotiated at the open and the tick's buffers sized for it; a new
        // one would reach the controller only at the next renegotiation.
        const bool format = !std::strcmp(p, "Mode") || !std::strcmp(p, "IMode");
        if (format && !l.IsQuery() && PF_ALL.deviceInitialized) {
            RecordServerError(6513, "IMC_Parse(%s%ld not changed: the device is open)", p, index);
            return 0;
        }
        if (!std::strcmp(p, "PktWatchdog")) {
            if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.pktWatchdog);
            // Only ON, TRUE, OFF and FALSE count here; "1" or "0" leaves the setting as it was.
            Flag(l.values[0], false, r.pktWatchdog);
        } else if (!std::strcmp(p, "Nub")) {
            if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.nub);
            Flag(l.values[0], true, r.nub);
        } else if (!std::strcmp(p, "Mode")) {
            if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.mode);
            if (!IsDigitWord(l.values[0])) {
                RecordServerError(6510, "IMC_Parse(bad mode %.40s)", l.values[0]);
                return 0;
            }
            r.mode = static_cast<uint16_t>(l.values[0][0] - '0');
        } else if (!std::strcmp(p, "IMode")) {
            if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.imode);
            if (!IsDigitWord(l.values[0])) {
                RecordServerError(6581, "IMC_Parse(bad IMCMode %.40s)", l.values[0]);
                return 0;
            }
            // The digit is a set of three bits that WriteControllers reads: 5 means two-byte
            // values and a toggle byte, without valuator slots.
            r.imode = static_cast<uint16_t>(l.values[0][0] - '0');
        } else if (!std::strcmp(p, "EncWatchdog")) {
            if (l.IsQuery()) return reply.AnswerShort("%s  %d", l.key, r.encWatchdog);
            Flag(l.values[0], false, r.encWatchdog);
        } else {
            if (l.IsQuery()) return reply.AnswerShort("%s  %f", l.key, r.trgThresh);
            r.trgThresh = LineNumber(l.values[0]);
        }
        return 1;
    }
    return 1;
}

} // namespace imc
