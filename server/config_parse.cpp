// The generic configuration keys: splitting a line, matching its key, setting the server fields,
// running the two commands and answering queries.
#include "server/config_parse.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controls/framework/cntl_type.h"
#include "controls/framework/registry_setup.h"
#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "devices/port_policy.h"
#include "server/server_lifecycle.h"
#include "servo/client_budget.h"
#include "servo/config_reply.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"
#include "servo/servo_iterate.h"
#include "servo/servo_realtime.h"

namespace {

// Home requests are a 32-bit mask: records past it cannot be named.
constexpr size_t kHomeMaskRecords = 32;
constexpr size_t kGenericSlots = sizeof PF_ALL.generic / sizeof PF_ALL.generic[0];

// Indices at or above this are out of range whatever the record count; parsing saturates here.
constexpr long long kIndexCeiling = INT_MAX;
// Digits of a saturated index shown in its error message.
constexpr int kShownIndexDigits = 20;

// A servo period longer than a second is no servo; files name versions 1 and 2.
constexpr double kTimerPeriodMaxMs = 1000;
constexpr double kVersionMax = 100;
constexpr double kClientMemoryMaxMb = 1 << 20;

using Line = LineTokens;
using Reply = ConfigReply;

int Fail(const char *message) {
    RecordServerError(0, "%s", message);
    return 0;
}

double Number(const char *text) {
    return std::strtod(text, nullptr);
} // under the caller's ClassicNumbers

// strtod reads values a float cannot hold; they become infinities rather than an undefined conversion.
float ToFloat(double v) {
    if (std::isfinite(v) && std::fabs(v) > FLT_MAX) return v < 0 ? -INFINITY : INFINITY;
    return static_cast<float>(v);
}

// The integer prefix, or false when it does not fit [low, high] (the field is then left unchanged).
bool Integer(const char *text, long low, long high, long &out) {
    errno = 0;
    long v = std::strtol(text, nullptr, 10);
    if (errno == ERANGE || v < low || v > high) return false;
    out = v;
    return true;
}

bool ReadU16(const char *text, uint16_t &field) {
    long v;
    if (!Integer(text, 0, UINT16_MAX, v)) return false;
    field = static_cast<uint16_t>(v);
    return true;
}

// A key made of letters and a decimal index, "Axis12". Anything else after the letters makes the
// key no indexed key at all.
struct IndexedKey {
    std::string_view name;
    std::string_view digits;
    long long written = 0; // the index as written, saturated at kIndexCeiling
    bool valid = false;
};

bool IsLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

IndexedKey SplitIndexedKey(const char *key) {
    IndexedKey k;
    size_t letters = 0;
    while (IsLetter(key[letters])) ++letters;
    const char *d = key + letters;
    size_t digits = std::strspn(d, "0123456789");
    if (letters == 0 || digits == 0 || d[digits] != '\0') return k;
    k.name = {key, letters};
    k.digits = {d, digits};
    for (char c : k.digits) k.written = std::min(k.written * 10 + (c - '0'), kIndexCeiling);
    k.valid = true;
    return k;
}

// Files of versions before 2 count records from 1; their queries (sent by newer clients) from 0.
long long RecordIndex(const IndexedKey &k, const Line &line) {
    long long i = k.written;
    if (PF_ALL.version < 1.999 && !line.IsQuery()) --i;
    return i >= 0 && i < static_cast<long long>(AxisRecords().size()) ? i : -1;
}

int AxisOutOfRange(const IndexedKey &k) {
    if (k.written < kIndexCeiling) {
        RecordServerError(2507, "PFConfigParse(Axis%d out of range)", static_cast<int>(k.written));
    } else {
        int shown = static_cast<int>(std::min<size_t>(k.digits.size(), kShownIndexDigits));
        RecordServerError(2507, "PFConfigParse(Axis%.*s out of range)", shown, k.digits.data());
    }
    return 0;
}

// ---- Record fields set in order from the values, and answered in the same order.

using Field = double PF_Axis::*;

constexpr Field kAxisFields[] = {&PF_Axis::scale,          &PF_Axis::minExtent,   &PF_Axis::maxExtent,
                                 &PF_Axis::forceScale,     &PF_Axis::forceOffset, &PF_Axis::maxForce,
                                 &PF_Axis::continuousForce};
constexpr Field kCoeffFields[] = {&PF_Axis::velFilter, &PF_Axis::accFilter, &PF_Axis::auxCoeff,
                                  &PF_Axis::posFilter};
constexpr Field kCondenserFields[] = {&PF_Axis::condenserRate};
constexpr Field kLimitFields[] = {&PF_Axis::heat,         &PF_Axis::heatMin,         &PF_Axis::heatMax,
                                  &PF_Axis::heatGain,     &PF_Axis::heatLoss,        &PF_Axis::velLimit,
                                  &PF_Axis::velLimitGain, &PF_Axis::posLimitMin,     &PF_Axis::posLimitMax,
                                  &PF_Axis::posLimitGain, &PF_Axis::posLimitDamping, &PF_Axis::accLimit,
                                  &PF_Axis::accLimitGain};
constexpr Field kPdFields[] = {&PF_Axis::pdKp, &PF_Axis::pdKv};

// Every value the line gives must be a finite number: a NaN or an infinity in a scale, gain or limit
// would reach the force the servo writes. Nothing is set when one is not.
bool FiniteValues(const Line &l, size_t count) {
    for (size_t i = 0; i < count && i < static_cast<size_t>(l.count); ++i) {
        if (std::isfinite(Number(l.values[i]))) continue;
        RecordServerError(2508, "PFConfigParse(%s: value %zu, %.40s, is not a finite number)", l.key, i + 1,
                          l.values[i]);
        return false;
    }
    return true;
}

int OutOfRange(const Line &l, size_t i, const char *rule) {
    RecordServerError(2509, "PFConfigParse(%s: value %zu, %.40s, out of range: %s)", l.key, i + 1,
                      l.values[i], rule);
    return 0;
}

void SetFields(PF_Axis &a, const Line &l, std::span<const Field> fields) {
    for (size_t i = 0; i < fields.size() && i < static_cast<size_t>(l.count); ++i)
        a.*fields[i] = Number(l.values[i]);
}

int AnswerFields(Reply &r, const Line &l, const PF_Axis &a, std::span<const Field> fields) {
    std::string text = l.key;
    text += " ";
    char number[400]; // %f of the largest double is 317 characters
    for (Field f : fields) {
        std::snprintf(number, sizeof number, " %f", a.*f);
        text += number;
    }
    r.Put(text);
    return 1;
}

// ---- Indexed keys: the record index is checked before these run.

int GenericKey(const Line &l, Reply &r, size_t record) {
    if (record >= kGenericSlots) return 1;
    if (l.IsQuery()) return r.Answer("%s  %f", l.key, PF_ALL.generic[record]);
    if (!FiniteValues(l, 1)) return 0;
    PF_ALL.generic[record] = Number(l.values[0]);
    return 1;
}

int CondenserKey(const Line &l, Reply &r, size_t record) {
    PF_Axis &a = AxisRecords()[record];
    if (l.IsQuery()) return AnswerFields(r, l, a, kCondenserFields);
    if (!FiniteValues(l, std::size(kCondenserFields))) return 0;
    SetFields(a, l, kCondenserFields);
    return 1;
}

int AxisKey(const Line &l, Reply &r, size_t record) {
    PF_Axis &a = AxisRecords()[record];
    if (l.IsQuery()) return AnswerFields(r, l, a, kAxisFields);
    if (!FiniteValues(l, std::size(kAxisFields))) return 0;
    // Positions are divided by the scale; a negative force limit would turn the clip inside out.
    if (Number(l.values[0]) <= 0) return OutOfRange(l, 0, "counts per unit must be above 0");
    for (size_t i : {5u, 6u})
        if (static_cast<size_t>(l.count) > i && Number(l.values[i]) < 0)
            return OutOfRange(l, i, "a force limit is not negative");
    SetFields(a, l, kAxisFields);
    if (l.count >= 4 && a.forceScale == 0) a.forceScale = 1.0;
    if (l.count <= 3) a.maxForce = 0; // no force parameters: the axis exerts no force
    if (l.count < 7) a.continuousForce = a.maxForce;
    return 1;
}

int CoeffKey(const Line &l, Reply &r, size_t record) {
    PF_Axis &a = AxisRecords()[record];
    if (l.IsQuery()) return AnswerFields(r, l, a, kCoeffFields);
    if (!FiniteValues(l, std::size(kCoeffFields))) return 0;
    SetFields(a, l, kCoeffFields);
    if (l.count >= 3 && a.auxCoeff == 0) a.auxCoeff = 1.0;
    if (l.count >= 4 && a.posFilter == 0) a.posFilter = 1.0;
    return 1;
}

int HomeRecordKey(const Line &l, Reply &r, size_t record) {
    PF_Axis &a = AxisRecords()[record];
    if (l.IsQuery()) return r.Answer("%s  %f", l.key, a.home);
    const char *v = l.values[0];
    uint16_t mode = kHomeNone;
    if (std::strcmp(v, "RESET") == 0) mode = kHomeReset;
    if (std::strcmp(v, "MAX_EXTENT") == 0) mode = kHomeMaxExtent;
    if (std::strcmp(v, "MIN_EXTENT") == 0) mode = kHomeMinExtent;
    if (mode != kHomeNone && PF_ALL.servoRunning) {
        if (record >= kHomeMaskRecords) return 1; // no bit to request it with
        PF_ALL.homeMask = 1u << record;
        PF_ALL.homeMode = mode;
        return 1;
    }
    if (!FiniteValues(l, 1)) return 0;
    a.home = Number(v);
    return 1;
}

int LimitsKey(const Line &l, Reply &r, size_t record) {
    PF_Axis &a = AxisRecords()[record];
    if (l.IsQuery()) return AnswerFields(r, l, a, kLimitFields);
    if (!FiniteValues(l, std::size(kLimitFields))) return 0;
    a.limitsGiven = 1;
    SetFields(a, l, kLimitFields);
    return 1;
}

int PdAxisKey(const Line &l, Reply &r, size_t record) {
    PF_Axis &a = AxisRecords()[record];
    if (l.IsQuery()) return AnswerFields(r, l, a, kPdFields);
    if (!FiniteValues(l, std::size(kPdFields))) return 0;
    SetFields(a, l, kPdFields);
    return 1;
}

// ---- Keys matched whole.

int VersionKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %f", l.key, static_cast<double>(PF_ALL.version));
    if (!FiniteValues(l, 1)) return 0;
    const double v = Number(l.values[0]);
    if (v <= 0 || v > kVersionMax) return OutOfRange(l, 0, "a version above 0 and at most 100");
    PF_ALL.version = ToFloat(v);
    return 1;
}

// Sets a record count. One that does not fit its field, or would take the axis and valuator
// records past what axisRecordCount holds, changes nothing.
int SetCount(const Line &l, uint16_t &count, uint16_t sharedWith, bool allocate) {
    uint16_t v;
    if (!ReadU16(l.values[0], v) || v + sharedWith > UINT16_MAX) return 1;
    count = v;
    if (allocate && !Alloc_TandA()) return Fail("CFParser(Alloc_T&A failed)");
    return 1;
}

int NumPAxesKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %d", l.key, PF_ALL.numAxes);
    return SetCount(l, PF_ALL.numAxes, PF_ALL.numValuators, true);
}

int NumAxesKey(const Line &l, Reply &r) {
    if (l.IsQuery()) {
        int shown = PF_ALL.version >= 1.999 ? PF_ALL.axisRecordCount : PF_ALL.numAxes;
        return r.Answer("%s %d", l.key, shown);
    }
    return SetCount(l, PF_ALL.numAxes, PF_ALL.numValuators, true);
}

int NumTogglesKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %d", l.key, PF_ALL.numToggles);
    return SetCount(l, PF_ALL.numToggles, 0, false); // the table follows at the next Alloc_TandA
}

int NumValuatorsKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %d", l.key, PF_ALL.numValuators);
    return SetCount(l, PF_ALL.numValuators, PF_ALL.numAxes, true);
}

int DeviceTypeKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %s", l.key, PF_ALL.deviceType);
    return DCSelectDeviceType(l.values[0]) ? 1 : 0; // records its own failure
}

int ServoKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %s", l.key, PF_ALL.servoDriver);
    static const char *const kDrivers[] = {"COMM", "CLIENT", "TIMER", "THREAD"};
    for (const char *d : kDrivers) {
        if (std::strcmp(l.values[0], d) != 0) continue;
        std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "%s", d);
        return 1;
    }
    RecordServerError(2506, "PFConfigParse(Invalid Servo Driver: %s)", l.values[0]);
    return 0;
}

int TimerKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %f", l.key, PF_ALL.timerPeriod);
    if (!FiniteValues(l, 1)) return 0;
    // Whole milliseconds, as before; "1e12" is read as the number it writes, not as its leading 1.
    const double ms = std::trunc(Number(l.values[0]));
    if (ms < 1 || ms > kTimerPeriodMaxMs) return OutOfRange(l, 0, "1 .. 1000 ms");
    PF_ALL.timerPeriod = ms;
    return 1;
}

// Requests a RESET home for the records whose character is '1', counting from record 0.
int HomeKey(const Line &l, Reply &) {
    if (l.IsQuery()) return 1;
    const char *v = l.values[0];
    size_t n = std::min({std::strlen(v), AxisRecords().size(), kHomeMaskRecords});
    uint32_t mask = 0;
    for (size_t i = 0; i < n; ++i) {
        if (v[i] == '1') mask |= 1u << i;
    }
    PF_ALL.homeMask = mask;
    PF_ALL.homeMode = kHomeReset;
    return 1;
}

int ThreadPriorityKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %d %d", l.key, PF_ALL.threadPriority[0], PF_ALL.threadPriority[1]);
    for (int i = 0; i < 2 && i < l.count; ++i) {
        long v;
        if (Integer(l.values[i], INT32_MIN, INT32_MAX, v)) PF_ALL.threadPriority[i] = static_cast<int32_t>(v);
    }
    return 1;
}

// Read only: what the running servo thread got from "ThreadPriority" and the system.
int ServoSchedulingKey(const Line &l, Reply &r) {
    if (!l.IsQuery()) return 1;
    ServoScheduled got = ServoDriverActive() ? ServoScheduleCurrent() : ServoScheduled{};
    return r.Answer("%s  %s %d %d", l.key, ServoPolicyName(got.policy), got.priority, got.cpu);
}

int DefaultLimitStateKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %d", l.key, PF_ALL.limitEnable);
    ReadU16(l.values[0], PF_ALL.limitEnable);
    return 1;
}

enum class Switch { kNeither, kOff, kOn };

// Byte order decides: "1" and "TRUE" sort after "0" and switch on; "-1" sorts before and does nothing.
Switch ReadSwitch(const char *v) {
    if (std::strcmp(v, "OFF") == 0 || std::strcmp(v, "0") == 0) return Switch::kOff;
    if (std::strcmp(v, "ON") == 0 || std::strcmp(v, "0") > 0) return Switch::kOn;
    return Switch::kNeither;
}

int DCInitializeKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %d", l.key, PF_ALL.deviceInitialized);
    switch (ReadSwitch(l.values[0])) {
    case Switch::kOn:
        if (!DCInit()) return Fail("CFParser(DCInit failed)");
        if (!Alloc_TandA()) return Fail("CFParser(Alloc_T&A failed)");
        if (!AddCntls()) return Fail("CFParser(AddCntls failed)");
        return 1;
    case Switch::kOff:
        if (!RemoveCntlTypes()) return Fail("CFParser(RemoveCntlTypes failed)");
        if (!DCClose()) return Fail("CFParser(DCClose failed)");
        return 1;
    case Switch::kNeither:
        return 1;
    }
    return 1;
}

int StartServoingKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %d", l.key, PF_ALL.servoRunning.load());
    switch (ReadSwitch(l.values[0])) {
    case Switch::kOn:
        return InitServo() ? 1 : Fail("CFParser(InitServo failed)");
    case Switch::kOff:
        return EndServo() ? 1 : Fail("CFParser(EndServo failed)");
    case Switch::kNeither:
        return 1;
    }
    return 1;
}

int DmoKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %d", l.key, PF_ALL.dmo);
    const char *v = l.values[0];
    if (std::strcmp(v, "ON") == 0 || std::strcmp(v, "TRUE") == 0) PF_ALL.dmo = 1;
    if (std::strcmp(v, "OFF") == 0 || std::strcmp(v, "FALSE") == 0) PF_ALL.dmo = 0;
    return 1;
}

int UnitsKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %d", l.key, PF_ALL.unitSystem);
    static const struct {
        const char *word, *digit;
        uint16_t units;
    } kUnits[] = {
        {"METRIC", "0", kUnitsMetric}, {"NORMALIZED", "1", kUnitsNormalized}, {"NATIVE", "2", kUnitsNative}};
    const char *v = l.values[0];
    for (const auto &u : kUnits) {
        if (std::strcmp(v, u.word) != 0 && std::strcmp(v, u.digit) != 0) continue;
        PF_ALL.unitSystem = u.units;
        return 1;
    }
    RecordServerError(2510, "PFConfigParse(Units: unknown unit system %.40s; METRIC, NORMALIZED or NATIVE)",
                      v);
    return 0;
}

// The connection's memory budget in MB. Only the application's own process may raise its own; a
// remote peer's budget is the host's to give (haphost --client-memory).
int ClientMemoryKey(const Line &l, Reply &r) {
    if (l.IsQuery()) return r.Answer("%s  %zu", l.key, ClientBudgetLimit() >> 20);
    if (PortPolicyRemote()) {
        RecordServerError(2511, "PFConfigParse(ClientMemory: set by the host for a remote client)");
        return 0;
    }
    if (!FiniteValues(l, 1)) return 0;
    const double mb = std::trunc(Number(l.values[0]));
    if (mb < 1 || mb > kClientMemoryMaxMb) return OutOfRange(l, 0, "1 .. 1048576 MB");
    ClientBudgetSetLimit(static_cast<size_t>(mb) << 20);
    return 1;
}

struct WholeKey {
    const char *name;
    int (*handle)(const Line &, Reply &);
};

const WholeKey kWholeKeys[] = {
    {"Version", VersionKey},
    {"NumPAxes", NumPAxesKey},
    {"NumAxes", NumAxesKey},
    {"DeviceType", DeviceTypeKey},
    {"Servo", ServoKey},
    {"NumToggles", NumTogglesKey},
    {"NumNPAxes", NumValuatorsKey},
    {"NumValuators", NumValuatorsKey},
    {"Timer", TimerKey},
    {"Home", HomeKey},
    {"ThreadPriority", ThreadPriorityKey},
    {"ServoScheduling", ServoSchedulingKey},
    {"DefaultLimitState", DefaultLimitStateKey},
    {"DC_Initialize", DCInitializeKey},
    {"PF_StartServoing", StartServoingKey},
    {"DMO", DmoKey},
    {"Units", UnitsKey},
    {"ClientMemory", ClientMemoryKey},
};

struct RecordKey {
    const char *name;
    int (*handle)(const Line &, Reply &, size_t record);
    bool reportsRange; // an index outside the records is an error rather than a line that does nothing
};

const RecordKey kRecordKeys[] = {
    {"Generic", GenericKey, false}, {"Condenser", CondenserKey, false}, {"Axis", AxisKey, true},
    {"Coeff", CoeffKey, false},     {"Home", HomeRecordKey, false},     {"Limits", LimitsKey, false},
    {"PDAxis", PdAxisKey, false},
};

int Dispatch(const Line &l, Reply &r) {
    for (const WholeKey &k : kWholeKeys) {
        if (std::strcmp(l.key, k.name) == 0) return k.handle(l, r);
    }
    IndexedKey k = SplitIndexedKey(l.key);
    if (!k.valid) return 1;
    for (const RecordKey &e : kRecordKeys) {
        if (k.name != e.name) continue;
        long long record = RecordIndex(k, l);
        if (record < 0) return e.reportsRange ? AxisOutOfRange(k) : 1;
        return e.handle(l, r, static_cast<size_t>(record));
    }
    return 1; // another key: the driver's parser may know it
}

} // namespace

ConfigKeyUse PFConfigKeyUse(const char *key) {
    if (!key) return ConfigKeyUse::kUnknown;
    for (const WholeKey &k : kWholeKeys)
        if (std::strcmp(key, k.name) == 0) return ConfigKeyUse::kRead;
    IndexedKey k = SplitIndexedKey(key);
    if (!k.valid) return ConfigKeyUse::kUnknown;
    for (const RecordKey &e : kRecordKeys) {
        if (k.name != e.name) continue;
        // As RecordIndex counts for a line with values; "Axis" refuses such a line itself.
        long long i = k.written - (PF_ALL.version < 1.999 ? 1 : 0);
        const bool inside = i >= 0 && i < static_cast<long long>(AxisRecords().size());
        return inside || e.reportsRange ? ConfigKeyUse::kRead : ConfigKeyUse::kOutsideRecords;
    }
    return ConfigKeyUse::kUnknown;
}

int PFConfigParse(const LineTokens &line, ConfigReply &reply) {
    ServerLock lock;
    ClassicNumbers numbers;
    if (!line.key) return 1;
    return Dispatch(line, reply);
}

int PFConfigParse(const char *line, char *answer, size_t capacity, size_t *answerLength) {
    LineTokens l(line);
    ConfigReply reply(answer, capacity);
    const int ok = PFConfigParse(l, reply);
    if (answerLength) *answerLength = reply.Length();
    return ok;
}
