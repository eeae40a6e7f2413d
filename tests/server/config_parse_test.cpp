// The configuration line parser: lines and the fields, answers and errors they produce.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "controls/framework/cntl_type.h"
#include "devices/device_channel.h"
#include "devices/port_policy.h"
#include "server/config_parse.h"
#include "servo/client_budget.h"
#include "servo/line_tokens.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "server/server_lifecycle.h"
#include "servo/servo_iterate.h"

namespace {

struct Outcome {
    int result;
    std::string answer;
};

Outcome Parse(const std::string &line, size_t capacity = 512) {
    std::vector<char> buffer(capacity);
    size_t length = 12345;
    int result = PFConfigParse(line.c_str(), buffer.data(), capacity, &length);
    return {result, std::string(buffer.data(), length)};
}

// Every line of a setup must succeed and answer nothing.
void Apply(std::initializer_list<const char *> lines) {
    for (const char *line : lines) {
        SCOPED_TRACE(line);
        Outcome o = Parse(line);
        ASSERT_EQ(o.result, 1);
        ASSERT_EQ(o.answer, "");
    }
}

// Puts back what earlier tests of the same process may have changed, as a fresh server has it.
class ConfigParse : public ::testing::Test {
  protected:
    void SetUp() override {
        EndServo();
        DCClose();
        RemoveCntlTypes();
        PF_Server &s = PF_ALL;
        s.channel.reset();
        s.axes.clear();
        s.toggles.clear();
        s.axisRecordCount = s.numAxes = s.numToggles = s.numValuators = 0;
        s.version = 2.0f;
        s.timerPeriod = 1.0;
        s.dmo = s.limitEnable = s.unitSystem = 0;
        s.homeMask = 0;
        s.homeMode = kHomeNone;
        s.threadPriority[0] = s.threadPriority[1] = 0;
        for (double &g : s.generic) g = 0;
        s.deviceType[0] = s.servoDriver[0] = '\0';
        s.errorNumber = 0;
        ClearServerError();
    }
    void TearDown() override {
        EndServo();
        DCClose();
    }
    static PF_Axis &Record(size_t i) { return AxisRecords()[i]; }
};

TEST_F(ConfigParse, QueriesAnswerInTheirFormats) {
    Apply({"NumAxes 2", "NumValuators 1", "NumToggles 4", "DeviceType Dummy", "Servo TIMER", "Timer 2",
           "Axis0 2000 -1 1 2 0.5 10 4", "Coeff1 0.5 0.25 0 0", "Condenser2 3", "PDAxis0 3 4", "Home1 12.5",
           "Generic2 -7", "Limits2 1 2 3 4 5 6 7 8 9 10 11 12 13", "ThreadPriority 5 -2",
           "DefaultLimitState 5", "DMO ON", "Units 1"});
    const struct {
        const char *query, *answer;
    } cases[] = {
        {"NumAxes", "NumAxes 3"}, // records, axes and valuators, one blank
        {"NumPAxes", "NumPAxes  2"},
        {"NumToggles", "NumToggles  4"},
        {"NumValuators", "NumValuators  1"},
        {"NumNPAxes", "NumNPAxes  1"},
        {"Version", "Version  2.000000"},
        {"DeviceType", "DeviceType  Dummy"},
        {"Servo", "Servo  TIMER"},
        {"Timer", "Timer  2.000000"},
        {"Axis0", "Axis0  2000.000000 -1.000000 1.000000 2.000000 0.500000 10.000000 4.000000"},
        {"Coeff1", "Coeff1  0.500000 0.250000 1.000000 1.000000"},
        {"Condenser2", "Condenser2  3.000000"},
        {"PDAxis0", "PDAxis0  3.000000 4.000000"},
        {"Home1", "Home1  12.500000"},
        {"Generic2", "Generic2  -7.000000"},
        {"Limits2", "Limits2  1.000000 2.000000 3.000000 4.000000 5.000000 6.000000 7.000000 8.000000 "
                    "9.000000 10.000000 11.000000 12.000000 13.000000"},
        {"ThreadPriority", "ThreadPriority  5 -2"},
        {"DefaultLimitState", "DefaultLimitState  5"},
        {"DMO", "DMO  1"},
        {"Units", "Units  1"},
        {"DC_Initialize", "DC_Initialize  0"},
        {"PF_StartServoing", "PF_StartServoing  0"},
        {"NumAxes: ", "NumAxes 3"}, // as the client asks
        {"Home", ""},
        {"Coeff3", ""}, // past the records
        {"Unknown", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        Outcome o = Parse(c.query);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.answer, c.answer);
    }
    EXPECT_EQ(PF_ALL.errorFlag, 0);
}

TEST_F(ConfigParse, NumAxesAnswersPoweredAxesBeforeVersionTwo) {
    Apply({"NumAxes 2", "NumValuators 1", "Version 1.0"});
    EXPECT_EQ(Parse("NumAxes").answer, "NumAxes 2");
}

TEST_F(ConfigParse, LinesSetRecordFields) {
    Apply({"NumAxes 3"});
    Record(1).maxForce = 9;
    const struct {
        const char *line;
        size_t record;
        double PF_Axis::*field;
        double expected;
    } cases[] = {
        {"Axis0: 2000.0, -1.0, 1.0", 0, &PF_Axis::scale, 2000},
        {"Axis0\t2000:-1,1", 0, &PF_Axis::minExtent, -1},
        {"Axis0 2000 -1 1", 0, &PF_Axis::maxExtent, 1},
        {"Axis0 2000 -1 1", 0, &PF_Axis::maxForce, 0}, // no force parameters
        {"Axis0 2000 -1 1", 0, &PF_Axis::continuousForce, 0},
        {"Axis0 1 2 3:4", 0, &PF_Axis::maxExtent, 3}, // only key and first value split at ':'
        {"Axis0 1 2 3:4", 0, &PF_Axis::maxForce, 0},
        {"Axis0 2000 -1 1 0 0 5", 0, &PF_Axis::forceScale, 1.0},
        {"Axis0 2000 -1 1 0 0 5", 0, &PF_Axis::maxForce, 5},
        {"Axis0 2000 -1 1 0 0 5", 0, &PF_Axis::continuousForce, 5},
        {"Axis0 2000 -1 1 0 0 5 2", 0, &PF_Axis::continuousForce, 2},
        {"Axis0 2000 -1 1 3 0.5 5 2", 0, &PF_Axis::forceOffset, 0.5},
        {"Axis0 2000 -1 1 3 0.5 5 2", 0, &PF_Axis::forceScale, 3},
        {"Axis1 10 -2 2 1 0", 1, &PF_Axis::maxForce, 9},        // five values: maxForce kept...
        {"Axis1 10 -2 2 1 0", 1, &PF_Axis::continuousForce, 9}, // ...and copied
        {"Axis2 1e3", 2, &PF_Axis::scale, 1000},
        {"Coeff0 0.5", 0, &PF_Axis::velFilter, 0.5},
        {"Coeff0 0.5 0.25", 0, &PF_Axis::accFilter, 0.25},
        {"Coeff0 0.5 0.25 0", 0, &PF_Axis::auxCoeff, 1.0},
        {"Coeff0 0.5 0.25 0.3 0", 0, &PF_Axis::posFilter, 1.0},
        {"Coeff0 0.5 0.25 0.3 0.7", 0, &PF_Axis::posFilter, 0.7},
        {"Coeff0 0.5 0.25 0.3 0.7", 0, &PF_Axis::auxCoeff, 0.3},
        {"Condenser1 4", 1, &PF_Axis::condenserRate, 4},
        {"PDAxis2 3", 2, &PF_Axis::pdKp, 3},
        {"PDAxis2 6 7", 2, &PF_Axis::pdKv, 7},
        {"PDAxis2 8", 2, &PF_Axis::pdKv, 7}, // second value absent: kept
        {"Limits1 1 2 3 4 5 6 7 8 9 10 11 12 13", 1, &PF_Axis::heat, 1},
        {"Limits1 1 2 3 4 5 6 7 8 9 10 11 12 13", 1, &PF_Axis::heatLoss, 5},
        {"Limits1 1 2 3 4 5 6 7 8 9 10 11 12 13", 1, &PF_Axis::posLimitDamping, 11},
        {"Limits1 1 2 3 4 5 6 7 8 9 10 11 12 13", 1, &PF_Axis::accLimitGain, 13},
        {"Limits1 21 22", 1, &PF_Axis::heatMin, 22},
        {"Limits1 21 22", 1, &PF_Axis::heatMax, 3},
        {"Home0 RESET", 0, &PF_Axis::home, 0}, // servo stopped: the word reads as a number
        {"Home0 12.5", 0, &PF_Axis::home, 12.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Record(0).home = 5;
        Record(0).maxForce = 8;
        ASSERT_EQ(Parse(c.line).result, 1);
        EXPECT_EQ(Record(c.record).*c.field, c.expected);
    }
    EXPECT_EQ(Record(1).limitsGiven, 1);
    EXPECT_EQ(Record(0).limitsGiven, 0);
    EXPECT_EQ(PF_ALL.errorFlag, 0);
}

TEST_F(ConfigParse, OldVersionCountsRecordsFromOneButQueriesFromZero) {
    Apply({"NumAxes 3", "Version 1.0", "Axis1 2000", "Coeff3 0.5", "Generic1 6", "Home1 2"});
    EXPECT_EQ(Record(0).scale, 2000);
    EXPECT_EQ(Record(2).velFilter, 0.5);
    EXPECT_EQ(PF_ALL.generic[0], 6);
    EXPECT_EQ(Record(0).home, 2);
    Record(1).scale = 7;
    EXPECT_EQ(Parse("Axis1").answer, "Axis1  7.000000 0.000000 0.000000 1.000000 0.000000 0.000000 0.000000");

    Outcome o = Parse("Axis0 5");
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(PF_ALL.errorNumber, 2507);
    EXPECT_STREQ(PF_ALL.errorText, "PFConfigParse(Axis0 out of range)");
}

TEST_F(ConfigParse, IndicesOutsideTheRecords) {
    Apply({"NumAxes 3"});
    const struct {
        const char *line;
        int result;
        const char *error; // nullptr: nothing recorded
    } cases[] = {
        {"Axis5 1", 0, "PFConfigParse(Axis5 out of range)"},
        {"Axis3", 0, "PFConfigParse(Axis3 out of range)"}, // queries too
        {"Axis99999999999 1", 0, "PFConfigParse(Axis99999999999 out of range)"},
        {"Axis0000000002 4", 1, nullptr}, // leading zeros: record 2
        {"Coeff5 1", 1, nullptr},
        {"Coeff5", 1, nullptr},
        {"Condenser3 1", 1, nullptr},
        {"Limits3 1", 1, nullptr},
        {"PDAxis3 1", 1, nullptr},
        {"Home3 1", 1, nullptr},
        {"Generic3 1", 1, nullptr},
        {"Axis0x 1", 1, nullptr}, // not an indexed key: left to the driver
        {"Axis-1 1", 1, nullptr},
        {"Axis 1", 1, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        PF_ALL.errorNumber = 0;
        ClearServerError();
        Outcome o = Parse(c.line);
        EXPECT_EQ(o.result, c.result);
        EXPECT_EQ(o.answer, "");
        if (c.error) {
            EXPECT_EQ(PF_ALL.errorNumber, 2507);
            EXPECT_STREQ(PF_ALL.errorText, c.error);
        } else {
            EXPECT_EQ(PF_ALL.errorFlag, 0);
        }
    }
    EXPECT_EQ(Record(2).scale, 4);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Record(i).velFilter, 1.0);
        EXPECT_EQ(Record(i).home, 0);
    }
    EXPECT_EQ(Record(0).scale, 0);
    EXPECT_EQ(PF_ALL.generic[3], 0);
}

TEST_F(ConfigParse, GenericSlotsEndAtTwenty) {
    Apply({"NumAxes 25", "Generic19 4", "Generic20 5"});
    EXPECT_EQ(PF_ALL.generic[19], 4);
    EXPECT_EQ(Parse("Generic20").answer, "");
}

TEST_F(ConfigParse, HomeStringRequestsResetForMarkedRecords) {
    const struct {
        int records;
        const char *line;
        uint32_t mask;
    } cases[] = {
        {3, "Home 101", 0b101},
        {3, "Home 11111", 0b111}, // characters past the records
        {3, "Home 0x1", 0b100},   // only '1' marks
        {40, "Home 1111111111111111111111111111111111111111", 0xFFFFFFFFu},
        {40, "Home 0000000000000000000000000000000001", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        PF_ALL.numAxes = static_cast<uint16_t>(c.records);
        Alloc_TandA();
        PF_ALL.homeMode = kHomeNone;
        ASSERT_EQ(Parse(c.line).result, 1);
        EXPECT_EQ(PF_ALL.homeMask, c.mask);
        EXPECT_EQ(PF_ALL.homeMode, kHomeReset);
    }
    PF_ALL.homeMode = kHomeNone;
    Apply({"Home"}); // no value: nothing
    EXPECT_EQ(PF_ALL.homeMode, kHomeNone);
}

TEST_F(ConfigParse, HomeWordsRequestHomingWhileServoing) {
    Apply({"NumAxes 3", "DeviceType Dummy", "Servo CLIENT", "PF_StartServoing 1"});
    ASSERT_EQ(PF_ALL.servoRunning.load(), 1);
    const struct {
        const char *line;
        uint16_t mode;
        uint32_t mask;
    } cases[] = {
        {"Home1 MAX_EXTENT", kHomeMaxExtent, 0b010},
        {"Home2 MIN_EXTENT", kHomeMinExtent, 0b100}, // replaces the pending request
        {"Home0 RESET", kHomeReset, 0b001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(Parse(c.line).result, 1);
        EXPECT_EQ(PF_ALL.homeMode, c.mode);
        EXPECT_EQ(PF_ALL.homeMask, c.mask);
    }
    Record(0).home = Record(1).home = 5;
    Apply({"Home0 2.5", "Home1 reset"});
    EXPECT_EQ(Record(0).home, 2.5);
    EXPECT_EQ(Record(1).home, 0);
    EXPECT_EQ(PF_ALL.homeMode, kHomeReset); // numbers request nothing
    EXPECT_EQ(PF_ALL.homeMask, 0b001u);
}

TEST_F(ConfigParse, DCInitializeSwitch) {
    const struct {
        const char *value;
        int opens; // 1 open, 0 close, -1 leave as it is
    } cases[] = {{"ON", 1},  {"OFF", 0}, {"1", 1},   {"0", 0}, {"TRUE", 1},
                 {"-1", -1}, {"0", 0},   {"-1", -1}, {"~", 1}};
    Apply({"NumAxes 2", "DeviceType Dummy"});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // The dummy releases its channel when closed: select it again for the next open.
        if (!PF_ALL.channel) Apply({"DeviceType Dummy"});
        uint16_t before = PF_ALL.deviceInitialized;
        Outcome o = Parse(std::string("DC_Initialize ") + c.value);
        EXPECT_EQ(o.result, 1) << PF_ALL.errorText;
        EXPECT_EQ(PF_ALL.deviceInitialized, c.opens < 0 ? before : c.opens);
        if (c.opens >= 0) {
            EXPECT_EQ(PF_ALL.registryPresent, c.opens);
        }
        EXPECT_EQ(Parse("DC_Initialize").answer,
                  "DC_Initialize  " + std::to_string(PF_ALL.deviceInitialized));
    }
    EXPECT_EQ(PF_ALL.errorFlag, 0);
}

TEST_F(ConfigParse, CommandStepFailuresAreNamed) {
    Apply({"NumAxes 1"}); // no device type: no driver to open
    const struct {
        const char *line, *text;
    } cases[] = {
        {"DC_Initialize 1", "DCInit(Null Initer)CFParser(DCInit failed)"},
        {"PF_StartServoing ON", "DCInit(Null Initer)InitServo(DCInit failed)CFParser(InitServo failed)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        PF_ALL.errorNumber = 0;
        ClearServerError();
        EXPECT_EQ(Parse(c.line).result, 0);
        EXPECT_STREQ(PF_ALL.errorText, c.text);
    }
}

TEST_F(ConfigParse, StartServoingSwitch) {
    Apply({"NumAxes 1", "DeviceType Dummy", "Servo CLIENT"});
    const struct {
        const char *value;
        uint16_t running;
    } cases[] = {{"1", 1}, {"-5", 1}, {"OFF", 0}, {"-5", 0}, {"TRUE", 1}, {"0", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_EQ(Parse(std::string("PF_StartServoing ") + c.value).result, 1);
        EXPECT_EQ(PF_ALL.servoRunning.load(), c.running);
        EXPECT_EQ(Parse("PF_StartServoing").answer, "PF_StartServoing  " + std::to_string(c.running));
    }
    EXPECT_EQ(PF_ALL.deviceInitialized, 1); // stopping servoing leaves the device open
}

TEST_F(ConfigParse, WordValuesOutsideTheirSetChangeNothing) {
    const struct {
        const char *line;
        uint16_t *field;
        uint16_t expected;
    } cases[] = {
        {"Units NATIVE", &PF_ALL.unitSystem, kUnitsNative},
        {"Units 1", &PF_ALL.unitSystem, kUnitsNormalized},
        {"Units 2", &PF_ALL.unitSystem, kUnitsNative},
        {"Units METRIC", &PF_ALL.unitSystem, kUnitsMetric},
        {"Units NORMALIZED", &PF_ALL.unitSystem, kUnitsNormalized},
        {"Units 0", &PF_ALL.unitSystem, kUnitsMetric},
        {"DMO TRUE", &PF_ALL.dmo, 1},
        {"DMO 0", &PF_ALL.dmo, 1},
        {"DMO OFF", &PF_ALL.dmo, 0},
        {"DMO ON", &PF_ALL.dmo, 1},
        {"DMO FALSE", &PF_ALL.dmo, 0},
        {"DMO on", &PF_ALL.dmo, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(Parse(c.line).result, 1);
        EXPECT_EQ(*c.field, c.expected);
    }
}

TEST_F(ConfigParse, NumbersAndCounts) {
    const struct {
        const char *line;
        uint16_t *field;
        uint16_t expected;
    } cases[] = {
        {"NumToggles 4.7", &PF_ALL.numToggles, 4}, // integer prefix
        {"NumToggles -1", &PF_ALL.numToggles, 4},  // does not fit: unchanged
        {"NumToggles 65536", &PF_ALL.numToggles, 4},
        {"NumToggles 99999999999999999999999", &PF_ALL.numToggles, 4},
        {"NumAxes 3", &PF_ALL.axisRecordCount, 3},
        {"NumPAxes 2", &PF_ALL.axisRecordCount, 2},
        {"NumNPAxes 2", &PF_ALL.axisRecordCount, 4},
        {"NumValuators 1", &PF_ALL.axisRecordCount, 3},
        {"NumAxes 65535", &PF_ALL.numAxes, 2}, // with one valuator the records would not fit
        {"NumAxes 65535", &PF_ALL.axisRecordCount, 3},
        {"DefaultLimitState 15", &PF_ALL.limitEnable, 15},
        {"DefaultLimitState 70000", &PF_ALL.limitEnable, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ASSERT_EQ(Parse(c.line).result, 1);
        EXPECT_EQ(*c.field, c.expected);
    }
    EXPECT_EQ(PF_ALL.axes.size(), 4u);
    Apply({"NumToggles 6"});
    EXPECT_EQ(PF_ALL.toggles.size(), 4u); // the toggle table follows at the next Alloc_TandA

    Apply({"Timer 2.9", "Version 1.5", "ThreadPriority 7"});
    EXPECT_EQ(PF_ALL.timerPeriod, 2.0);
    EXPECT_EQ(PF_ALL.version, 1.5f);
    EXPECT_EQ(PF_ALL.threadPriority[0], 7);
    EXPECT_EQ(PF_ALL.threadPriority[1], 0);
}

// A number that is not finite or outside its key's range, or a unit system without a name, refuses
// the line with an error naming the key, and the line changes nothing.
TEST_F(ConfigParse, NumbersOutsideTheirRangeRefuseTheLine) {
    Apply({"NumAxes 2", "Axis0 2000 -1 1 1 0 5 4", "Coeff0 0.5 0.5 1 1", "Limits0 1 2 3", "PDAxis0 1 2",
           "Condenser0 3", "Home0 0.25", "Generic0 4", "Timer 2", "Version 2", "Units NATIVE"});
    const struct {
        const char *line;
        uint16_t number;
        const char *text;
    } cases[] = {
        {"Axis0 nan", 2508, "PFConfigParse(Axis0: value 1, nan, is not a finite number)"},
        {"Axis0 2000 -1 inf", 2508, "PFConfigParse(Axis0: value 3, inf, is not a finite number)"},
        {"Axis0 2000 -1 1 1 0 1e999", 2508, "PFConfigParse(Axis0: value 6, 1e999, is not a finite number)"},
        {"Axis0 0 -1 1", 2509,
         "PFConfigParse(Axis0: value 1, 0, out of range: counts per unit must be above 0)"},
        {"Axis0 -2000 -1 1", 2509,
         "PFConfigParse(Axis0: value 1, -2000, out of range: counts per unit must be above 0)"},
        {"Axis0 2000 -1 1 1 0 -5", 2509,
         "PFConfigParse(Axis0: value 6, -5, out of range: a force limit is not negative)"},
        {"Axis0 2000 -1 1 1 0 5 -1", 2509,
         "PFConfigParse(Axis0: value 7, -1, out of range: a force limit is not negative)"},
        {"Coeff0 0.5 NaN", 2508, "PFConfigParse(Coeff0: value 2, NaN, is not a finite number)"},
        {"Limits0 1 2 3 4 5 6 7 8 9 10 11 12 -inf", 2508,
         "PFConfigParse(Limits0: value 13, -inf, is not a finite number)"},
        {"PDAxis0 1 nan", 2508, "PFConfigParse(PDAxis0: value 2, nan, is not a finite number)"},
        {"Condenser0 inf", 2508, "PFConfigParse(Condenser0: value 1, inf, is not a finite number)"},
        {"Home0 nan", 2508, "PFConfigParse(Home0: value 1, nan, is not a finite number)"},
        {"Generic0 inf", 2508, "PFConfigParse(Generic0: value 1, inf, is not a finite number)"},
        {"Version nan", 2508, "PFConfigParse(Version: value 1, nan, is not a finite number)"},
        {"Version 1e300", 2509,
         "PFConfigParse(Version: value 1, 1e300, out of range: a version above 0 and at most 100)"},
        {"Version -1", 2509,
         "PFConfigParse(Version: value 1, -1, out of range: a version above 0 and at most 100)"},
        {"Timer 1e12", 2509, "PFConfigParse(Timer: value 1, 1e12, out of range: 1 .. 1000 ms)"},
        {"Timer 0", 2509, "PFConfigParse(Timer: value 1, 0, out of range: 1 .. 1000 ms)"},
        {"Timer -3", 2509, "PFConfigParse(Timer: value 1, -3, out of range: 1 .. 1000 ms)"},
        {"Timer inf", 2508, "PFConfigParse(Timer: value 1, inf, is not a finite number)"},
        {"Units FURLONGS", 2510,
         "PFConfigParse(Units: unknown unit system FURLONGS; METRIC, NORMALIZED or NATIVE)"},
        {"Units native", 2510,
         "PFConfigParse(Units: unknown unit system native; METRIC, NORMALIZED or NATIVE)"},
        {"Units 7", 2510, "PFConfigParse(Units: unknown unit system 7; METRIC, NORMALIZED or NATIVE)"},
        {"ClientMemory 0", 2509, "PFConfigParse(ClientMemory: value 1, 0, out of range: 1 .. 1048576 MB)"},
        {"ClientMemory nan", 2508, "PFConfigParse(ClientMemory: value 1, nan, is not a finite number)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        PF_ALL.errorNumber = 0;
        ClearServerError();
        EXPECT_EQ(Parse(c.line).result, 0);
        EXPECT_EQ(PF_ALL.errorNumber, c.number);
        EXPECT_STREQ(PF_ALL.errorText, c.text);
    }
    const PF_Axis &a = Record(0);
    const double axis[] = {a.scale,       a.minExtent, a.maxExtent,      a.forceScale,
                           a.forceOffset, a.maxForce,  a.continuousForce};
    const double given[] = {2000, -1, 1, 1, 0, 5, 4};
    for (size_t i = 0; i < std::size(given); ++i) EXPECT_EQ(axis[i], given[i]) << "Axis0 value " << i + 1;
    EXPECT_EQ(a.velFilter, 0.5);
    EXPECT_EQ(a.accFilter, 0.5);
    EXPECT_EQ(a.heatMax, 3);
    EXPECT_EQ(a.pdKv, 2);
    EXPECT_EQ(a.condenserRate, 3);
    EXPECT_EQ(a.home, 0.25);
    EXPECT_EQ(PF_ALL.generic[0], 4);
    EXPECT_EQ(PF_ALL.timerPeriod, 2.0);
    EXPECT_EQ(PF_ALL.version, 2.0f);
    EXPECT_EQ(PF_ALL.unitSystem, kUnitsNative);
}

TEST_F(ConfigParse, NamedValuesAreCheckedWhole) {
    const struct {
        const char *line;
        int result;
        uint16_t number;
        const char *text;
    } cases[] = {
        {"Servo SERIAL", 0, 2506, "PFConfigParse(Invalid Servo Driver: SERIAL)"},
        {"Servo timer", 0, 2506, "PFConfigParse(Invalid Servo Driver: timer)"},
        {"Servo TIMERTIMERTIMERTIMERTIMER", 0, 2506,
         "PFConfigParse(Invalid Servo Driver: TIMERTIMERTIMERTIMERTIMER)"},
        {"DeviceType Nothing", 0, 2505, "PFConfigParse(Invalid DeviceType: Nothing)"},
        {"Servo THREAD\r\n", 1, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        PF_ALL.errorNumber = 0;
        ClearServerError();
        EXPECT_EQ(Parse(c.line).result, c.result);
        EXPECT_EQ(PF_ALL.errorNumber, c.number);
        EXPECT_STREQ(PF_ALL.errorText, c.text);
    }
    EXPECT_STREQ(PF_ALL.servoDriver, "THREAD");
}

TEST_F(ConfigParse, AnswersStopAtTheCallersCapacity) {
    Apply({"NumToggles 4"});
    for (size_t capacity : {0, 1, 5, 13, 14}) {
        SCOPED_TRACE(capacity);
        std::vector<char> buffer(capacity + 8, '#');
        size_t length = 999;
        ASSERT_EQ(PFConfigParse("NumToggles", buffer.data(), capacity, &length), 1);
        EXPECT_EQ(length, std::min<size_t>(capacity, 13));
        EXPECT_EQ(std::string(buffer.data(), length), std::string("NumToggles  4").substr(0, length));
        for (size_t i = length; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], '#');
    }
    size_t length = 999;
    EXPECT_EQ(PFConfigParse("NumToggles", nullptr, 100, &length), 1);
    EXPECT_EQ(length, 0u);
}

TEST_F(ConfigParse, EmptyAndForeignLinesDoNothing) {
    for (const char *line : {"", " \t,:", "\r\n", "Unknown 1 2", "axis0 5", "NUMAXES 3"}) {
        SCOPED_TRACE(line);
        Outcome o = Parse(line);
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.answer, "");
        // The driver's parser receives the same tokens: nothing of the line was taken by the generic keys.
        LineTokens tokens(line);
        EXPECT_TRUE(tokens.key == nullptr || std::strstr(line, tokens.key) != nullptr);
    }
    EXPECT_EQ(PF_ALL.numAxes, 0);
    EXPECT_EQ(PF_ALL.errorFlag, 0);
    size_t length = 7;
    EXPECT_EQ(PFConfigParse(nullptr, nullptr, 0, &length), 1);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(LineTokens(nullptr).key, nullptr);
}

TEST_F(ConfigParse, LongLinesTakeTheValuesAKeyNeeds) {
    Apply({"NumAxes 1"});
    std::string line = "PDAxis0";
    for (int i = 1; i <= 500; ++i) line.append(" ").append(std::to_string(i));
    Apply({line.c_str()});
    EXPECT_EQ(Record(0).pdKp, 1);
    EXPECT_EQ(Record(0).pdKv, 2);
    std::string key(3000, 'K');
    EXPECT_EQ(Parse(key + " 1").result, 1);
    LineTokens tokens((key + " 1").c_str()); // what the driver's parser receives: the key kept whole
    EXPECT_EQ(std::string(tokens.key), key);
    ASSERT_EQ(tokens.count, 1);
    EXPECT_STREQ(tokens.values[0], "1");
}

// The application's own process may raise its memory budget; a remote peer may not raise its own.
TEST_F(ConfigParse, ClientMemoryIsTheApplicationsToRaise) {
    EXPECT_EQ(Parse("ClientMemory").answer, "ClientMemory  64");
    Apply({"ClientMemory 256"});
    EXPECT_EQ(ClientBudgetLimit(), size_t{256} << 20);
    PortPolicySetRemote(true);
    EXPECT_EQ(Parse("ClientMemory 4096").result, 0);
    PortPolicySetRemote(false);
    EXPECT_EQ(PF_ALL.errorNumber, 2511);
    EXPECT_STREQ(PF_ALL.errorText, "PFConfigParse(ClientMemory: set by the host for a remote client)");
    EXPECT_EQ(ClientBudgetLimit(), size_t{256} << 20);
    ClientBudgetSetLimit(kDefaultClientBudget);
}

} // namespace
