// Test support for the motion-controller driver: configuration lines run as the Setup handler runs
// them, a device file with one simulated controller in a temporary folder, and one servo cycle.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devices/device_channel.h"
#include "devices/imc/imc_state.h"
#include "server/config_parse.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "tests/support/hapsim_fixture.h"
#include "tests/support/setup_line.h"

namespace imctest {

struct LineResult {
    int ok;
    std::string answer;
};

// One line: the generic keys, then the driver; the answer is what the Setup reply would carry.
inline LineResult Line(const std::string &text) {
    setupline::Result r = setupline::Run(text);
    return {r.ok, r.answer};
}

// Every line of a configuration text but comments; false at the first refused line.
inline bool Lines(const std::string &text) {
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.empty() || l[0] == '!') continue;
        if (!Line(l).ok) {
            ADD_FAILURE() << "refused: " << l << ": " << PF_ALL.errorText;
            return false;
        }
    }
    return true;
}

struct TempFolder {
    std::string path;
    TempFolder() {
        char pattern[] = "/tmp/zandrel-imc-XXXXXX";
        if (const char *d = mkdtemp(pattern)) path = d;
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
};

struct Layout {
    int axes = 2, toggles = 0, valuators = 0, imode = 0, mode = 0;
    const char *deviceType = "ZDJStick3";
    std::string extra; // more lines at the end
};

// Records of scale 1 (a count is a metric unit) and force scale 1, travel far beyond the counts used.
inline std::string Configuration(const Layout &l) {
    std::ostringstream c;
    c << "Version: 2.0\nNumPAxes: " << l.axes << "\nNumToggles: " << l.toggles
      << "\nNumNPAxes: " << l.valuators << "\nDeviceType: " << l.deviceType << "\nServo: CLIENT\n";
    for (int i = 0; i < l.axes; ++i) c << "Axis" << i << ": 1, -100000, 100000, 1, 0, 8000, 8000\n";
    for (int k = 0; k < l.valuators; ++k) c << "Axis" << l.axes + k << ": 1, -100000, 100000\n";
    c << "IMC0: COM1 115200 " << l.axes << " " << l.toggles << " " << l.valuators << "\nIMode0: " << l.imode
      << "\nMode0: " << l.mode << "\n"
      << l.extra;
    return c.str();
}

// A device file naming the device "Sim" and its configuration, in folder; the device file's path.
inline std::string WriteDevice(const TempFolder &folder, const std::string &configuration) {
    const std::string cfg = folder.path + "/sim.cfg", dev = folder.path + "/HAPTIC.DEV";
    FILE *f = std::fopen(cfg.c_str(), "w");
    if (f) {
        std::fputs(configuration.c_str(), f);
        std::fclose(f);
    }
    f = std::fopen(dev.c_str(), "w");
    if (f) {
        std::fprintf(f, "Sim FunCall %s\n", cfg.c_str());
        std::fclose(f);
    }
    return dev;
}

// The driver's private block of the open channel.
inline imc::ImcState &Block() {
    return DriverState<imc::ImcState>(*PF_ALL.channel);
}

inline imc::ImcRecord &Controller(int i = 0) {
    return Block().imc[i];
}

// The bytes of the last packet sent to controller i.
inline std::vector<uint8_t> LastPacket(int i = 0) {
    const imc::ImcRecord &r = Controller(i);
    return std::vector<uint8_t>(r.tx.begin(), r.tx.begin() + std::max<int16_t>(r.txLength, 0));
}

inline void SetForces(std::initializer_list<double> forces) {
    size_t j = 0;
    for (double f : forces) PF_ALL.axes.at(j++).forceOut = f;
}

// What the servo tick does with the device: the reply to the last packet, then the next packet.
inline int Cycle() {
    ServerLock lock;
    if (!DCGetData()) return 0;
    return DCPutData();
}

inline std::string Hex(const std::vector<uint8_t> &bytes) {
    std::string s;
    char b[4];
    for (uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02X ", v);
        s += b;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

// A packet written to the pseudo-terminal reaches hapsim a little later than a control line
// written to its FIFO, so control lines go between quiet pauses: the packet before is answered
// first, and the line is in force for the packet after.
inline void Settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}
inline bool Control(hapsimfixture::Hapsim &sim, const std::string &line) {
    Settle();
    bool sent = sim.Send(line);
    Settle();
    return sent;
}

// hapsim emulating the layout, and the driver opened on it.
class ImcOnHapsim : public ::testing::Test {
  protected:
    // hapsim started and the configuration (and lines for the driver only) run, before DCInit.
    bool Start(const Layout &layout, std::vector<std::string> extraArgs = {},
               const std::string &driverOnly = "") {
        if (!hapsimfixture::HavePseudoTerminals()) {
            skipped = true;
            return false;
        }
        const std::string configuration = Configuration(layout);
        const std::string devices = WriteDevice(folder, configuration);
        std::vector<std::string> args = {"--fixed-step", "1", "--devices", devices};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        args.push_back("Sim");
        sim.reset(); // the old one restores ZANDREL_COM1 as it goes
        sim = std::make_unique<hapsimfixture::Hapsim>(args, hapsimfixture::Options{.record = true});
        if (!sim->Started()) {
            ADD_FAILURE() << "hapsim did not start: " << sim->Log();
            return false;
        }
        return Lines(configuration + driverOnly);
    }
    bool Open(const Layout &layout, std::vector<std::string> extraArgs = {}) {
        if (!Start(layout, std::move(extraArgs))) return false;
        ServerLock lock;
        if (DCInit() != 1) {
            ADD_FAILURE() << "DCInit failed: " << PF_ALL.errorText << "\n" << sim->Log();
            return false;
        }
        return true;
    }
    // The record's rows after the header, once hapsim has ended.
    std::vector<std::vector<std::string>> Rows() {
        sim->Stop();
        auto rows = sim->RecordRows();
        if (!rows.empty()) rows.erase(rows.begin());
        return rows;
    }
    void TearDown() override {
        if (PF_ALL.deviceInitialized) {
            ServerLock lock;
            DCClose();
        }
    }
    TempFolder folder;
    std::unique_ptr<hapsimfixture::Hapsim> sim;
    bool skipped = false;
};

#define OPEN_OR_SKIP(...)                                                                                    \
    do {                                                                                                     \
        bool opened_ = Open(__VA_ARGS__);                                                                    \
        if (skipped) GTEST_SKIP() << "no pseudo-terminals here";                                             \
        ASSERT_TRUE(opened_);                                                                                \
    } while (0)

} // namespace imctest
