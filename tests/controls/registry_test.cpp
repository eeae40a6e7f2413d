// The built-in type registry: codes, long names and field layouts as registered for a given device.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "controls/framework/cntl_type.h"
#include "controls/framework/registry_setup.h"
#include "servo/pf_server.h"

namespace {

// Splits the comma-separated name list of registry entry t, so position n in the result is the
// name of element n. The caller must pass a t below the registry's size, since the subscript is
// not checked here. The names are copied out, so the result does not depend on the layout staying
// alive.
std::vector<std::string> ElementNames(uint16_t t) {
    std::vector<std::string> names;
    std::istringstream in(PF_ALL.registry[t].layout->names);
    // getline keeps an empty name between two commas but yields nothing after a trailing one:
    // "a,,b" gives three names, while "a,b," gives two.
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    return names;
}

// Column 0: 3 axes, 1 valuator, 10 toggles. Column 1: no axes, valuators or toggles.
struct TypeRow {
    const char *code;
    const char *longName;
    // Both arrays are indexed by Device::column. Per-axis groups explain the differing counts:
    // wFOR has "active" plus three groups, so 1 + 3 * 3 = 10 with three axes, and 1 + 3 = 4 when
    // each group shrinks to one element.
    uint16_t fieldCount[2];
    const char *firstName[2];
};

// Row order is the registration order, and a row's position is the type number used by
// Element::type and by the expected lookup results. Inserting or moving a row therefore means
// renumbering those as well; a row added at the end leaves them as they are.
const TypeRow kTypes[] = {
    {"wFOR", "FORCE Control", {10, 4}, {"active", "active"}},
    {"wPOS", "Position Control", {16, 6}, {"active", "active"}},
    {"wVEL", "Velocity Control", {16, 6}, {"active", "active"}},
    {"wACC", "Acceleration Control", {16, 6}, {"active", "active"}},
    {"wVAL", "Valuator Control", {1, 1}, {"Valuators1", "Valuators"}},
    {"wTOG", "Toggle Control", {12, 2}, {"toggle1", "toggle1"}},
    {"wSAM", "Sample Control", {18, 18}, {"sampleID", "sampleID"}},
    {"wPLY", "Play Control", {34, 12}, {"active", "active"}},
    {"wVIB", "Vibration Control", {8, 6}, {"active", "active"}},
    {"wTIM", "Time Control", {17, 17}, {"servoRate", "servoRate"}},
    {"wXFM", "Transform Control", {77, 77}, {"update", "update"}},
    {"wOBJ", "Object Control", {111, 111}, {"active", "active"}},
    {"wSPR", "Spring Control", {15, 15}, {"active", "active"}},
    {"wSIM", "Simulation Control", {1, 1}, {"rate", "rate"}},
    {"wDMO", "DMO Control", {1, 1}, {"dmo", "dmo"}},
    {"wGRV", "GravComp Control", {5, 5}, {"big3xfm", "big3xfm"}},
    {"wSPN", "DezarIzi Control", {12, 12}, {"big3xfm", "big3xfm"}},
    {"wCAL", "Calibration Control", {8, 8}, {"active", "active"}},
    {"wHOM", "Home Control", {7, 7}, {"active", "active"}},
    {"wFTS", "Force/Torque Control", {7, 7}, {"comport", "comport"}},
    {"TIME97", "TIME97 Control", {2, 2}, {"control_time", "control_time"}},
    {"COND97", "COND97 Control", {6, 6}, {"left", "left"}},
    {"DEV97", "DEV97 Control", {29, 7}, {"time", "time"}},
    {"PID97", "PID97 Control", {15, 15}, {"axis", "axis"}},
    {"WAVE97", "WAVE97 Control", {5, 5}, {"type", "type"}},
    {"SAM97", "SAM97 Control", {36, 36}, {"name0", "name0"}},
    {"ENV97", "ENV97 Control", {6, 6}, {"loop", "loop"}},
    {"SUM97", "SUM97 Control", {20, 20}, {"input0", "input0"}},
    {"FORA97", "FORA97 Control", {6, 2}, {"input0", "input0"}},
    {"WALL97", "WALL97 Control", {15, 5}, {"point0", "point0"}},
    {"FRICT97", "FRICT97 Control", {12, 4}, {"force0", "force0"}},
};
constexpr size_t kTypeCount = std::size(kTypes);

// One spot check: the name and format letter expected at a single position of one type's layout.
struct Element {
    // Row in kTypes, which is also the index into the registry.
    uint16_t type;
    // Counted from 0 across the whole layout, whatever number the name itself ends in: "desForce1"
    // of wFOR is element 1, but "toggleHistory1" of wTOG is element 2.
    uint16_t index;
    const char *name;
    // Expected letter at the same position of the format string, one of 'y', 'w' and 'f'.
    char kind;
};

// A device configuration to register for, with the layout positions to check under it. The
// elements are a selection, mostly group boundaries, where a wrong group size would shift the
// names.
struct Device {
    // Becomes part of the test's name, so it must be unique among the devices and hold only
    // letters and digits.
    const char *label;
    uint16_t axes, valuators, toggles;
    // Selects the entry of TypeRow's two-element arrays, so it must be 0 or 1.
    int column;
    std::vector<Element> elements;
};

// clang-format off
const Device kDevices[] = {
    {"ThreeAxes", 3, 1, 10, 0, {
        {0, 0, "active", 'w'}, {0, 1, "desForce1", 'f'}, {0, 9, "Force3", 'f'},
        {1, 1, "desPosition1", 'f'}, {1, 15, "Position3", 'f'},
        {2, 15, "Velocity3", 'f'},
        {3, 1, "desAcceleration1", 'f'},
        {5, 1, "toggle2", 'y'}, {5, 2, "toggleHistory1", 'y'}, {5, 11, "toggleHistory10", 'y'},
        {6, 2, "editStart", 'w'}, {6, 4, "sampleElement1", 'f'}, {6, 13, "sampleElement10", 'f'},
        {6, 14, "Random", 'y'}, {6, 17, "Frequency", 'f'},
        {7, 1, "sampleID1", 'w'}, {7, 3, "sampleID3", 'w'}, {7, 4, "Time1", 'f'}, {7, 10, "controlType1", 'y'},
        {7, 25, "Continuity1", 'y'}, {7, 33, "Add3", 'f'},
        {8, 4, "Frequency", 'f'}, {8, 5, "Magnitude1", 'f'}, {8, 7, "Magnitude3", 'f'},
        {9, 6, "timesHit", 'f'}, {9, 7, "profile1", 'f'}, {9, 16, "profile10", 'f'},
        {10, 0, "update", 'y'}, {10, 3, "parent", 'w'}, {10, 7, "dof", 'w'}, {10, 8, "pos_scale", 'f'},
        {10, 10, "Tabs1", 'f'}, {10, 25, "Tabs16", 'f'}, {10, 26, "Trel1", 'f'}, {10, 42, "Tdelta1", 'f'},
        {10, 61, "Rspd4", 'f'}, {10, 62, "Tspd1", 'f'}, {10, 66, "gc_center1", 'f'}, {10, 69, "in_chain", 'y'},
        {10, 71, "num_children", 'w'}, {10, 74, "pntgrph_xfm2", 'w'}, {10, 76, "grav_force_scale", 'f'},
        {11, 4, "update", 'y'}, {11, 6, "next", 'w'}, {11, 17, "vert_coord1", 'f'}, {11, 23, "vertex", 'w'},
        {11, 28, "textured", 'y'}, {11, 38, "texture10", 'f'}, {11, 41, "object1", 'w'},
        {11, 46, "feature1", 'w'}, {11, 55, "index5", 'w'}, {11, 86, "god_point1", 'f'},
        {11, 101, "num_contacts", 'w'}, {11, 110, "I3", 'f'},
        {12, 5, "objectB", 'w'}, {12, 13, "force3", 'f'}, {12, 14, "delta", 'f'},
        {13, 0, "rate", 'w'},
        {14, 0, "dmo", 'w'},
        {15, 1, "little3xfm", 'y'}, {15, 4, "center3", 'f'},
        {16, 1, "little3xfm", 'w'}, {16, 2, "center1", 'f'}, {16, 10, "type", 'w'}, {16, 11, "ftcontrol", 'w'},
        {17, 2, "direction", 'w'}, {17, 7, "hold", 'f'},
        {18, 2, "vel", 'f'}, {18, 6, "home", 'f'},
        {19, 0, "comport", 'w'}, {19, 1, "ft1", 'f'}, {19, 6, "ft6", 'f'},
        {20, 1, "state", 'f'},
        {21, 5, "result", 'f'},
        {22, 4, "pos3", 'f'}, {22, 5, "vel0", 'f'}, {22, 13, "toggle0", 'y'}, {22, 14, "toggle1", 'y'},
        {22, 15, "toggle_hist0", 'w'}, {22, 24, "toggle_hist9", 'w'}, {22, 28, "force3", 'f'},
        {23, 0, "axis", 'w'}, {23, 11, "result", 'f'}, {23, 12, "possign", 'w'}, {23, 14, "accsign", 'w'},
        {24, 0, "type", 'y'}, {24, 1, "loop", 'y'}, {24, 4, "result", 'f'},
        {25, 29, "name29", 'y'}, {25, 30, "cont", 'y'}, {25, 31, "loop", 'y'}, {25, 35, "result", 'f'},
        {26, 0, "loop", 'y'}, {26, 5, "result", 'f'},
        {27, 9, "input9", 'f'}, {27, 10, "operation0", 'y'}, {27, 18, "operation8", 'y'}, {27, 19, "result", 'f'},
        {28, 2, "input2", 'f'}, {28, 3, "scale0", 'f'},
        {29, 3, "normal0", 'f'}, {29, 14, "result2", 'f'},
        {30, 6, "freq0", 'f'}, {30, 11, "result2", 'f'},
    }},
    // Per-axis groups collapse: the classic ones to one unnumbered element, the 97 ones to element 0.
    // Fixed-size arrays keep their length.
    {"NoAxes", 0, 0, 0, 1, {
        {0, 1, "desForce", 'f'}, {0, 3, "Force", 'f'},
        {1, 5, "Position", 'f'},
        {5, 1, "toggleHistory", 'y'},
        {6, 13, "sampleElement10", 'f'},
        {7, 1, "sampleID", 'w'}, {7, 11, "Add", 'f'},
        {8, 5, "Magnitude", 'f'},
        {10, 25, "Tabs16", 'f'},
        {11, 110, "I3", 'f'},
        {22, 1, "pos0", 'f'}, {22, 4, "toggle0", 'y'}, {22, 5, "toggle_hist0", 'w'}, {22, 6, "force0", 'f'},
        {28, 1, "scale0", 'f'},
        {29, 4, "result0", 'f'},
        {30, 3, "result0", 'f'},
    }},
};
// clang-format on

class RegistryTest : public ::testing::Test {
  protected:
    // The counts have to be set before AddCntls, because the layouts it registers depend on them.
    // Returns void because the ASSERT macros need that of the function they are used in.
    void Register(uint16_t axes, uint16_t valuators, uint16_t toggles) {
        PF_ALL.numAxes = axes;
        PF_ALL.numValuators = valuators;
        PF_ALL.numToggles = toggles;
        ASSERT_EQ(AddCntls(), 1);
        ASSERT_EQ(PF_ALL.registry.size(), kTypeCount);
    }
    // Runs after a failed assertion too, so the types are removed and the server's own counts come
    // back before another test in the same process registers again.
    void TearDown() override {
        RemoveCntlTypes();
        PF_ALL.numAxes = saved_[0];
        PF_ALL.numValuators = saved_[1];
        PF_ALL.numToggles = saved_[2];
    }

  private:
    // Initialized when the fixture is constructed, which happens anew for each test and before
    // Register overwrites the counts. The order of axes, valuators and toggles must match
    // TearDown.
    uint16_t saved_[3] = {PF_ALL.numAxes, PF_ALL.numValuators, PF_ALL.numToggles};
};

// WithParamInterface adds just the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one RegistryTest already has.
class RegistryLayout : public RegistryTest, public ::testing::WithParamInterface<Device> {};

// Runs once per device, in two passes: the first checks every type for general consistency and
// against its kTypes row, the second checks the device's selected elements.
TEST_P(RegistryLayout, TypesHaveTheirCodesAndLayouts) {
    const Device &d = GetParam();
    Register(d.axes, d.valuators, d.toggles);
    for (uint16_t t = 0; t < kTypeCount; ++t) {
        const CntlType &type = PF_ALL.registry[t];
        const TypeRow &want = kTypes[t];
        SCOPED_TRACE(want.code);
        // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(type.code, want.code);
        EXPECT_EQ(type.longName, want.longName);
        EXPECT_EQ(type.fieldCount, want.fieldCount[d.column]);
        // One name per format letter, all distinct, in the kinds the built-in types use.
        std::vector<std::string> names = ElementNames(t);
        // Fatal, because names and format letters share one index from here on, and the second
        // pass relies on their lengths being equal.
        ASSERT_EQ(names.size(), type.layout->format.size()) << type.layout->names;
        ASSERT_FALSE(names.empty());
        // A trailing comma has to be looked for in the raw string, as ElementNames drops it
        // without leaving an empty name.
        EXPECT_NE(type.layout->names.back(), ',');
        EXPECT_EQ(names[0], want.firstName[d.column]);
        // A set keeps one copy of each name, so a duplicate makes it smaller than the list.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size())
            << type.layout->names;
        EXPECT_EQ(type.layout->format.find_first_not_of("ywf"), std::string::npos) << type.layout->format;
    }
    for (const Element &e : d.elements) {
        SCOPED_TRACE(std::string(kTypes[e.type].code) + " element " + std::to_string(e.index));
        std::vector<std::string> names = ElementNames(e.type);
        // Guards both subscripts below: the format was found to be as long as the name list in the
        // first pass.
        ASSERT_LT(e.index, names.size());
        EXPECT_EQ(names[e.index], e.name);
        EXPECT_EQ(PF_ALL.registry[e.type].layout->format[e.index], e.kind);
    }
}

// The lambda names each instance after its label, giving a suffix such as /ThreeAxes instead of a
// bare number.
INSTANTIATE_TEST_SUITE_P(Registry, RegistryLayout, ::testing::ValuesIn(kDevices),
                         [](const ::testing::TestParamInfo<Device> &info) {
                             return std::string(info.param.label);
                         });

// A successful lookup returns the type's registration index, so the expected numbers are rows of
// kTypes. Differing case and a mere prefix must both give kNoType.
TEST_F(RegistryTest, LookupMatchesWholeCodeExactly) {
    Register(3, 1, 10);
    EXPECT_EQ(FindCntlType("wFOR", 4), 0);
    EXPECT_EQ(FindCntlType("wfor", 4), kNoType);
    EXPECT_EQ(FindCntlType("wFO", 3), kNoType);
    // The last row, index kTypeCount - 1, so the search has to reach the end of the registry.
    EXPECT_EQ(FindCntlType("FRICT97", 7), 30);
    EXPECT_EQ(FindCntlType("SAM97", 5), 25); // not confused with "wSAM"
}

} // namespace
