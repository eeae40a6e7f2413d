// The device file and configuration files shipped in config/: the dummy device opens through the
// public interface with what its file says, and every generic line of the other devices' files is
// accepted by the configuration parser (their drivers' own lines are left to those drivers).
#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/zandrel.h"
#include "protocol/packet_server.h"
#include "server/config_parse.h"
#include "servo/pf_server.h"

namespace {

// The repository root, which the build passes in; without it these tests are skipped.
#ifdef ZANDREL_SOURCE_DIR
constexpr bool kHaveSourceDir = true;
constexpr const char *kSourceDir = ZANDREL_SOURCE_DIR;
#else
constexpr bool kHaveSourceDir = false;
constexpr const char *kSourceDir = "";
#endif

#define SKIP_WITHOUT_SOURCE_DIR()                                                                            \
    do {                                                                                                     \
        if (!kHaveSourceDir) {                                                                               \
            GTEST_SKIP() << "ZANDREL_SOURCE_DIR is not defined for this build";                              \
        }                                                                                                    \
    } while (0)

std::string SourcePath(const std::string &relative) {
    return std::string(kSourceDir) + "/" + relative;
}

// The key of a configuration line: its first token, delimited by blank, ":", "," and tab.
std::string KeyOf(const std::string &line) {
    const char *kSeparators = " :,\t";
    size_t start = line.find_first_not_of(kSeparators);
    if (start == std::string::npos) return "";
    size_t end = line.find_first_of(kSeparators, start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The values of a line after its key, delimited by blank, "," and tab.
std::vector<std::string> ValuesOf(const std::string &line) {
    std::vector<std::string> values;
    size_t keyStart = line.find_first_not_of(" :,\t");
    if (keyStart == std::string::npos) return values;
    size_t p = line.find_first_of(" :,\t", keyStart);
    if (p == std::string::npos) return values;
    ++p; // the separator that ends the key
    const char *kSeparators = " ,\t";
    while ((p = line.find_first_not_of(kSeparators, p)) != std::string::npos) {
        size_t end = line.find_first_of(kSeparators, p);
        values.push_back(line.substr(p, end == std::string::npos ? std::string::npos : end - p));
        p = end;
    }
    return values;
}

bool StartsWithIndexed(const std::string &key, const char *name) {
    size_t n = std::strlen(name);
    if (key.size() <= n || key.compare(0, n, name) != 0) return false;
    for (size_t i = n; i < key.size(); ++i)
        if (key[i] < '0' || key[i] > '9') return false;
    return true;
}

// Keys the generic configuration parser acts on: those matched whole and those followed by a
// record index.
bool GenericKey(const std::string &key) {
    static const char *const kWhole[] = {"Version", "NumPAxes",   "NumAxes",        "DeviceType",
                                         "Servo",   "NumToggles", "NumNPAxes",      "NumValuators",
                                         "Timer",   "Home",       "ThreadPriority", "DefaultLimitState",
                                         "DMO",     "Units",      "DC_Initialize",  "PF_StartServoing"};
    static const char *const kIndexed[] = {"Generic", "Condenser", "Axis",  "Coeff",
                                           "Home",    "Limits",    "PDAxis"};
    for (const char *k : kWhole)
        if (key == k) return true;
    for (const char *k : kIndexed)
        if (StartsWithIndexed(key, k)) return true;
    return false;
}

// The lines of a file that say something: comments and empty lines left out, line ends removed.
std::vector<std::string> SettingLines(const std::string &path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty() || line[0] == '!') continue;
        lines.push_back(line);
    }
    return lines;
}

// ---- The dummy device through the public interface.

class DummyDeviceFile : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_SOURCE_DIR();
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        previousDir_ = cwd;
        // The device file names its configuration files relative to the repository root.
        ASSERT_EQ(chdir(kSourceDir), 0) << kSourceDir;
        changedDir_ = true;
    }
    void TearDown() override {
        if (id_) HAP_Close(&id_);
        if (changedDir_) {
            EXPECT_EQ(chdir(previousDir_.c_str()), 0);
        }
    }

    Haptic_ID *id_ = nullptr;

  private:
    std::string previousDir_;
    bool changedDir_ = false;
};

TEST_F(DummyDeviceFile, OpensStartsAndDescribesTheConfiguredDevice) {
    // HAP_Open rewrites the path it is given in place, so it gets a copy it may change.
    std::string devicePath = SourcePath("config/HAPTIC.DEV");
    std::vector<char> deviceFile(devicePath.begin(), devicePath.end());
    deviceFile.push_back('\0');

    HAP_Status *s = HAP_Open(&id_, "Dummy", deviceFile.data());
    ASSERT_EQ(s->iserror, 0) << s->number << " " << s->description;
    ASSERT_NE(id_, nullptr);
    s = HAP_StartServer(id_);
    ASSERT_EQ(s->iserror, 0) << s->number << " " << s->description;

    HAP_DeviceInfo *info = nullptr;
    s = HAP_GetDeviceInfo(id_, &info);
    ASSERT_EQ(s->iserror, 0) << s->number << " " << s->description;
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->numAxes, 3);
    EXPECT_EQ(info->numValuators, 1);
    EXPECT_EQ(info->numToggles, 10);

    // Extents and maximum forces of config/dummy.cfg in metric units (metres, newtons): three
    // powered axes, then the valuator, which exerts no force.
    const struct {
        float min, max, maxForce;
    } expected[] = {{-0.1f, 0.1f, 10.0f}, {-0.1f, 0.1f, 10.0f}, {-0.05f, 0.05f, 5.0f}, {0.0f, 1.0f, 0.0f}};
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE("axis record " + std::to_string(i));
        EXPECT_FLOAT_EQ(info->axisMin[i], expected[i].min);
        EXPECT_FLOAT_EQ(info->axisMax[i], expected[i].max);
        EXPECT_FLOAT_EQ(info->axisMaxForce[i], expected[i].maxForce);
    }

    unsigned char units = 99;
    s = HAP_GetUnits(id_, &units);
    ASSERT_EQ(s->iserror, 0) << s->description;
    EXPECT_EQ(units, HAP_METRIC);

    char value[1000] = {};
    s = HAP_GetSetupData(id_, "DeviceType", value);
    ASSERT_EQ(s->iserror, 0) << s->description;
    EXPECT_STREQ(value, "Dummy");
    s = HAP_GetSetupData(id_, "Servo", value);
    ASSERT_EQ(s->iserror, 0) << s->description;
    EXPECT_STREQ(value, "TIMER");

    s = HAP_Close(&id_);
    EXPECT_EQ(s->iserror, 0) << s->description;
    EXPECT_EQ(id_, nullptr);
}

// ---- The other devices: generic lines parsed, driver lines only recognised.

struct DeviceConfig {
    const char *file;
    const char *deviceType;               // the keyword of its "DeviceType" line
    std::vector<const char *> driverKeys; // leading letters of the keys its driver reads
    uint16_t axes, toggles, valuators;
    double maxNativeForce; // the largest force count the driver can send
};

// A device on one motion controller: its driver's keys, and force counts up to 4095.
DeviceConfig Imc(const char *file, const char *type, uint16_t axes, uint16_t toggles, uint16_t valuators) {
    return {file, type,    {"IMC", "FIFO", "PktWatchdog", "Nub", "Mode", "IMode", "EncWatchdog", "TRGThresh"},
            axes, toggles, valuators,
            4095};
}

const std::vector<DeviceConfig> &MenuDevices() {
    static const std::vector<DeviceConfig> devices = {
        Imc("config/morvath_plenvo_yoke.cfg", "PVYoke", 2, 3, 1),
        {"config/chforcefx.cfg", "CHForceFX", {"IFORCE"}, 2, 16, 0, 127},
        Imc("config/zandrel_joystick3.cfg", "ZDJStick3", 2, 8, 1),
        Imc("config/zandrel_wheel.cfg", "ZDWheel", 1, 6, 2),
        Imc("config/zandrel_yoke.cfg", "ZDYoke", 2, 3, 0),
        Imc("config/zandrel_handcontroller.cfg", "ZDHandC", 3, 8, 0),
    };
    return devices;
}

bool DriverKey(const DeviceConfig &c, const std::string &key) {
    for (const char *k : c.driverKeys)
        if (key.compare(0, std::strlen(k), k) == 0) return true;
    return false;
}

TEST(DeviceConfigFiles, GenericLinesParseAndDriverLinesAreTheirDriversKeys) {
    SKIP_WITHOUT_SOURCE_DIR();
    for (const DeviceConfig &c : MenuDevices()) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> lines = SettingLines(SourcePath(c.file));
        ASSERT_FALSE(lines.empty()) << "cannot read " << SourcePath(c.file);
        ASSERT_EQ(StartComm(), 1);

        std::string deviceType;
        std::vector<std::string> controllerLine; // values of the first IMC line
        for (const std::string &line : lines) {
            SCOPED_TRACE(line);
            std::string key = KeyOf(line);
            std::vector<std::string> values = ValuesOf(line);
            ASSERT_FALSE(values.empty()) << "a configuration file sets, it does not ask";
            if (key == "DeviceType") { // its driver is not installed here
                deviceType = values[0];
                continue;
            }
            if (!GenericKey(key)) {
                EXPECT_TRUE(DriverKey(c, key)) << "neither a generic key nor one of the driver's";
                if (key.compare(0, 3, "IMC") == 0 && controllerLine.empty()) controllerLine = values;
                continue;
            }
            char answer[512];
            size_t answerLength = 99;
            EXPECT_EQ(PFConfigParse(line.c_str(), answer, sizeof answer, &answerLength), 1)
                << PF_ALL.errorText;
            EXPECT_EQ(answerLength, 0u);
            ASSERT_EQ(PF_ALL.errorFlag, 0) << PF_ALL.errorNumber << " " << PF_ALL.errorText;
        }
        EXPECT_EQ(deviceType, c.deviceType);

        // Tables sized as the device has them.
        EXPECT_EQ(PF_ALL.numAxes, c.axes);
        EXPECT_EQ(PF_ALL.numToggles, c.toggles);
        EXPECT_EQ(PF_ALL.numValuators, c.valuators);
        ASSERT_EQ(PF_ALL.axisRecordCount, c.axes + c.valuators);
        EXPECT_EQ(PF_ALL.unitSystem, kUnitsMetric);
        EXPECT_STREQ(PF_ALL.servoDriver, "TIMER");

        // Every record configured; powered axes can push, within what the driver can send.
        for (size_t i = 0; i < PF_ALL.axisRecordCount; ++i) {
            SCOPED_TRACE("axis record " + std::to_string(i));
            const PF_Axis &a = PF_ALL.axes[i];
            EXPECT_GT(a.scale, 0);
            EXPECT_LT(a.minExtent, a.maxExtent);
            if (i < c.axes) {
                EXPECT_GT(a.maxForce, 0);
                EXPECT_GT(a.continuousForce, 0);
                EXPECT_LE(a.continuousForce, a.maxForce);
                // The limiter holds offset and commanded force together to maxForce.
                EXPECT_LE(a.maxForce / a.forceScale, c.maxNativeForce);
            } else {
                EXPECT_EQ(a.maxForce, 0);
            }
        }

        // A motion controller's line sets the counts again once its driver reads it: they must agree.
        if (c.driverKeys.front() == std::string("IMC")) {
            ASSERT_EQ(controllerLine.size(), 5u) << "IMC0: port, baud, axes, toggles, valuators";
            EXPECT_EQ(std::atoi(controllerLine[2].c_str()), c.axes);
            EXPECT_EQ(std::atoi(controllerLine[3].c_str()), c.toggles);
            EXPECT_EQ(std::atoi(controllerLine[4].c_str()), c.valuators);
        }
    }
    StartComm(); // leave the server as a fresh one for the tests after this one
}

// The device file names every device the test program offers, each with a configuration file
// that exists, and the dummy device once in-process and once over TCP.
TEST(DeviceConfigFiles, DeviceFileNamesEveryDevice) {
    SKIP_WITHOUT_SOURCE_DIR();
    struct Entry {
        std::string name, type, config, host, port;
    };
    std::vector<Entry> entries;
    for (const std::string &line : SettingLines(SourcePath("config/HAPTIC.DEV"))) {
        // The name ends at blank, "=", ":", "," or tab, the type at blank, ",", tab or "=", the
        // rest at blank, "," or tab.
        const char *const kEnds[] = {" =:,\t", " ,\t=", " ,\t", " ,\t", " ,\t"};
        std::vector<std::string> tokens;
        size_t p = 0;
        for (const char *ends : kEnds) {
            p = line.find_first_not_of(ends, p);
            if (p == std::string::npos) break;
            size_t end = line.find_first_of(ends, p);
            tokens.push_back(line.substr(p, end == std::string::npos ? std::string::npos : end - p));
            p = end;
        }
        ASSERT_GE(tokens.size(), 3u) << line;
        tokens.resize(5);
        entries.push_back({tokens[0], tokens[1], tokens[2], tokens[3], tokens[4]});
    }
    auto find = [&](const std::string &name) -> const Entry * {
        for (const Entry &e : entries)
            if (e.name == name) return &e;
        return nullptr;
    };

    const Entry *dummy = find("Dummy");
    ASSERT_NE(dummy, nullptr);
    EXPECT_EQ(dummy->type, "FunCall");
    EXPECT_EQ(dummy->config, "config/dummy.cfg");
    const Entry *tcp = find("DummyTcp");
    ASSERT_NE(tcp, nullptr);
    EXPECT_EQ(tcp->type, "Socket");
    EXPECT_EQ(tcp->config, "config/dummy.cfg");
    EXPECT_EQ(tcp->host, "127.0.0.1");
    EXPECT_EQ(tcp->port, "5151");

    // The test program's device menu, in its order, and the files checked above.
    const char *const kMenu[] = {"MorvathPlenvoYoke", "CHForceFX",   "ZandrelJoystick3",
                                 "ZandrelWheel",      "ZandrelYoke", "ZandrelHandcontroller"};
    ASSERT_EQ(std::size(kMenu), MenuDevices().size());
    for (size_t i = 0; i < std::size(kMenu); ++i) {
        SCOPED_TRACE(kMenu[i]);
        const Entry *e = find(kMenu[i]);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->type, "FunCall");
        EXPECT_EQ(e->config, MenuDevices()[i].file);
        EXPECT_EQ(access(SourcePath(e->config).c_str(), R_OK), 0) << e->config;
    }
}

} // namespace
