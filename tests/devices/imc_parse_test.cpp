// The motion-controller driver's configuration keys: definitions, queries, indexes and refusals.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "server/config_parse.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "tests/support/setup_line.h"

namespace {

// One line as the Setup handler runs it: the generic keys, then the driver; the answer is what
// the reply would carry.
struct LineResult {
    // 1 when the line was accepted, 0 when it was refused.
    int ok;
    // For a query this is the key, two spaces and the stored values, such as "FIFO0  5".
    std::string answer;
};
// Lines act on the global PF_ALL, so each one builds on those run before it in the same test.
LineResult Line(const char *text) {
    setupline::Result r = setupline::Run(text);
    return {r.ok, r.answer};
}

// The number is zeroed as well as the error cleared, so a number found after the next line was set
// by that line.
void ResetError() {
    PF_ALL.errorNumber = 0;
    ClearServerError();
}

// A line the driver must refuse, with the error number and the text the error record then holds.
struct Refusal {
    const char *line;
    uint16_t number;
    // Matched as a substring, so the record may hold other text around it.
    const char *text;
};

// Resets first so that an earlier error cannot pass for this refusal, and again at the end so that
// the caller's follow-up queries start with no error recorded.
void ExpectRefused(const Refusal &c) {
    ResetError();
    EXPECT_EQ(Line(c.line).ok, 0);
    EXPECT_EQ(PF_ALL.errorNumber, c.number);
    EXPECT_NE(std::string(PF_ALL.errorText).find(c.text), std::string::npos) << PF_ALL.errorText;
    ResetError();
}

class ImcParse : public ::testing::Test {
  protected:
    void SetUp() override {
        // Three axes differ from the 2 that the valid IMC lines ask for, so numAxes shows whether
        // a definition took effect.
        for (const char *l : {"Version 2.0", "NumPAxes 3", "NumNPAxes 1", "DeviceType ZDJStick3"})
            ASSERT_EQ(Line(l).ok, 1) << l;
    }
};

TEST_F(ImcParse, DefinitionSetsLayoutAndAnswers) {
    // After the port and baud come the axis, toggle and valuator counts: 2 replaces the 3 axes of
    // SetUp, and 8 also sizes the toggle records.
    ASSERT_EQ(Line("IMC0: COM1 9600 2 8 1").ok, 1);
    EXPECT_EQ(PF_ALL.numAxes, 2);
    EXPECT_EQ(PF_ALL.numToggles, 8);
    EXPECT_EQ(PF_ALL.numValuators, 1);
    EXPECT_EQ(PF_ALL.toggles.size(), 8u);
    // The rows run in order on one controller and keep their effect. A null set only queries,
    // which for PktWatchdog0 shows that the watchdog is on before any line sets it.
    const struct {
        const char *set, *query, *answer;
    } cases[] = {
        {nullptr, "IMC0", "IMC0  COM1 9600 2 8 1"},
        {"FIFO0 5", "FIFO0", "FIFO0  5"},
        {nullptr, "PktWatchdog0", "PktWatchdog0  1"},
        {"PktWatchdog0 OFF", "PktWatchdog0", "PktWatchdog0  0"},
        {"PktWatchdog0 off", "PktWatchdog0", "PktWatchdog0  0"}, // words are exact: unchanged
        {"PktWatchdog0 TRUE", "PktWatchdog0", "PktWatchdog0  1"},
        {"EncWatchdog0 FALSE", "EncWatchdog0", "EncWatchdog0  0"},
        {"Nub0 1", "Nub0", "Nub0  1"},
        {"Mode0 1", "Mode0", "Mode0  1"},
        {"IMode0 7", "IMode0", "IMode0  7"},
        {"TRGThresh0 0.5", "TRGThresh0", "TRGThresh0  0.500000"},
        {"DMO ON", "DMO", "DMO  0"}, // the state sent to the controller, not the wish
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        if (c.set) {
            ASSERT_EQ(Line(c.set).ok, 1) << c.set;
        }
        LineResult r = Line(c.query);
        EXPECT_EQ(r.ok, 1);
        EXPECT_EQ(r.answer, c.answer);
    }
}

TEST_F(ImcParse, RefusedLinesTouchNothing) {
    // Several rows sit just past a limit: the port name has 16 characters against 15, the baud 12
    // against 11, and the counts 256 and -1 lie either side of 0 .. 255. Mode0 8 fails on its
    // index before its value is looked at; once controller 0 exists, the same line gets 6510
    // instead.
    const Refusal cases[] = {
        {"IMC1 COM2 9600 2 0 0", 6001, "IMC_Parse(IMC's Out of Order)"},
        {"IMC COM1 9600 2 0 0", 6000, "IMC_Parse(IMC needs index)"},
        {"IMC2 COM1 9600 2 0 0", 6002, "IMC_Parse(IMC index 2 out of range)"},
        {"IMC0 COM1234567890123 9600 2 0 0", 6005,
         "IMC_Parse(port name COM1234567890123 longer than 15 characters)"},
        {"IMC0 COM1 115200000000 2 0 0", 6006, "IMC_Parse(baud 115200000000 longer than 11 characters)"},
        {"IMC0 COM1 9600 256 0 0", 6004, "IMC_Parse(IMC count 256 outside 0 .. 255)"},
        {"IMC0 COM1 9600 2 -1 0", 6004, "IMC_Parse(IMC count -1 outside 0 .. 255)"},
        {"FIFO 3", 6506, "IMC_Parse(FIFO needs IMC index)"},
        {"FIFO2 3", 6003, "IMC_Parse(FIFO index 2 out of range)"},
        {"PktWatchdog ON", 6507, "IMC_Parse(PktWatchdog needs IMC index)"},
        {"Nub ON", 6508, "IMC_Parse(Nub needs IMC index)"},
        {"Mode 1", 6509, "IMC_Parse(Mode needs IMC index)"},
        {"IMode 1", 6580, "IMC_Parse(IMCMode needs IMC index)"},
        {"EncWatchdog ON", 6511, "IMC_Parse(EncWatchdog needs IMC index)"},
        {"TRGThresh 1", 6512, "IMC_Parse(TRGThresh needs IMC index)"},
        {"Mode0 8", 6514, "IMC_Parse(Mode index 0 out of range)"}, // no controller defined yet
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ExpectRefused(c);
        // With no controller defined the port name is blank, which leaves three spaces before the
        // zero baud and counts.
        EXPECT_EQ(Line("IMC0").answer, "IMC0   0 0 0 0") << "no controller was defined or changed";
        EXPECT_EQ(PF_ALL.numAxes, 3);
    }
}

// A per-controller key reaches only a controller an IMC line defined, queries too; none is taken
// by controller 0 or dropped without a word. Refused values leave controller 0 as it was.
TEST_F(ImcParse, RefusedControllerKeysLeaveControllerZeroAlone) {
    // Two axes but one controller: index 1 is below the axis count and must still be refused.
    ASSERT_EQ(Line("IMC0: COM1 9600 2 0 0").ok, 1);
    // IMode values are matched as written: 7 is accepted in the first test, 07 is not.
    const Refusal cases[] = {
        {"PktWatchdog1 OFF", 6514, "IMC_Parse(PktWatchdog index 1 out of range)"},
        {"PktWatchdog2 OFF", 6514, "IMC_Parse(PktWatchdog index 2 out of range)"},
        {"PktWatchdog7 OFF", 6514, "IMC_Parse(PktWatchdog index 7 out of range)"},
        {"EncWatchdog1 OFF", 6514, "IMC_Parse(EncWatchdog index 1 out of range)"},
        {"Nub2 1", 6514, "IMC_Parse(Nub index 2 out of range)"},
        {"Mode1 1", 6514, "IMC_Parse(Mode index 1 out of range)"},
        {"IMode3 7", 6514, "IMC_Parse(IMode index 3 out of range)"},
        {"TRGThresh2 0.25", 6514, "IMC_Parse(TRGThresh index 2 out of range)"},
        {"PktWatchdog1", 6514, "IMC_Parse(PktWatchdog index 1 out of range)"},
        {"FIFO1 3", 6003, "IMC_Parse(FIFO index 1 out of range)"},
        {"Mode0 8", 6510, "IMC_Parse(bad mode 8)"},
        {"IMode0 8", 6581, "IMC_Parse(bad IMCMode 8)"},
        {"IMode0 07", 6581, "IMC_Parse(bad IMCMode 07)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        ExpectRefused(c);
        // The values a fresh definition leaves: 1 for the two watchdogs, picked out by their first
        // letter, and 0 for the rest.
        for (const char *query : {"PktWatchdog0", "EncWatchdog0", "Nub0", "Mode0", "IMode0", "FIFO0"})
            EXPECT_EQ(Line(query).answer,
                      std::string(query) + (query[0] == 'P' || query[0] == 'E' ? "  1" : "  0"))
                << "controller 0 untouched";
        // Checked apart from the loop because a threshold is answered with six decimals.
        EXPECT_EQ(Line("TRGThresh0").answer, "TRGThresh0  0.000000");
    }
}

// Does not use the fixture, whose SetUp selects Version 2.0.
TEST(ImcParseVersion1, IndexesCountFromOne) {
    for (const char *l : {"Version 1.0", "NumPAxes 2", "NumToggles 4", "DeviceType ZDYoke"})
        ASSERT_EQ(Line(l).ok, 1);
    // Under Version 2.0 the same index on a first IMC line is refused as out of order; here IMC1
    // defines controller 0.
    ASSERT_EQ(Line("IMC1 COM1 9600 2 4 0").ok, 1);
    EXPECT_EQ(Line("IMC0").answer, "IMC0  COM1 9600 2 4 0") << "queries count from 0";
    // Setting FIFO1 stores into controller 0, and the query for it is FIFO0.
    ASSERT_EQ(Line("FIFO1 7").ok, 1);
    EXPECT_EQ(Line("FIFO0").answer, "FIFO0  7");
}

} // namespace
