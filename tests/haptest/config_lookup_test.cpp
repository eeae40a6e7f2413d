// HAP_Open's lookup of the configuration file a device file names: as written from the working
// directory, else in the device file's folder, else in the folder above it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "client/zandrel.h"

namespace {

// A dummy device whose toggle count tells which file was read.
std::string Config(int toggles) {
    return "NumPAxes: 1\nNumToggles: " + std::to_string(toggles) +
           "\nDeviceType: Dummy\nServo: CLIENT\nAxis1: 1000, -1, 1, 1, 0, 2, 2\n";
}

void WriteFile(const std::filesystem::path &path, const std::string &text) {
    std::filesystem::create_directories(path.parent_path());
    FILE *f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

TEST(ConfigLookup, AsWrittenFirstThenBesideTheDeviceFile) {
    char pattern[] = "/tmp/zandrel-lookup-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    const std::filesystem::path previous = std::filesystem::current_path();
    // Back to the test's own folder and the files gone, whichever way the test ends.
    struct Restore {
        std::filesystem::path previous, root;
        ~Restore() {
            std::filesystem::current_path(previous);
            std::filesystem::remove_all(root);
        }
    } restore{previous, root};
    // The working directory root/work holds its own "both.cfg"; the device file lives in root/devices.
    WriteFile(root / "work/both.cfg", Config(3));
    WriteFile(root / "devices/both.cfg", Config(4));
    WriteFile(root / "devices/beside.cfg", Config(5));
    WriteFile(root / "devices/sub/nested.cfg", Config(6));
    WriteFile(root / "above.cfg", Config(7));
    WriteFile(root / "devices/HAPTIC.DEV", "Both FunCall both.cfg\nBeside FunCall beside.cfg\n"
                                           "Nested FunCall sub\\nested.cfg\nAbsolute FunCall " +
                                               (root / "devices/beside.cfg").string() +
                                               "\nAbove FunCall above.cfg\nMissing FunCall none.cfg\n");
    std::filesystem::current_path(root / "work");

    struct Case {
        const char *device;
        std::string deviceFile;
        int toggles;        // -1: the open fails
        const char *reason; // the failure's text
    };
    const Case cases[] = {
        {"Both", "../devices/HAPTIC.DEV", 3, nullptr},
        {"Beside", "../devices/HAPTIC.DEV", 5, nullptr},
        {"Nested", "..\\devices\\HAPTIC.DEV", 6, nullptr},
        {"Absolute", "../devices/HAPTIC.DEV", 5, nullptr},
        {"Above", "../devices/HAPTIC.DEV", 7, nullptr},
        {"Beside", (root / "devices/HAPTIC.DEV").string(), 5, nullptr},
        {"Missing", "../devices/HAPTIC.DEV", -1, "HAP_Open(Configuration File 'none.cfg' not found)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.device);
        std::string file = c.deviceFile;
        Haptic_ID *id = nullptr;
        HAP_Status *s = HAP_Open(&id, c.device, file.data());
        if (c.toggles < 0) {
            EXPECT_TRUE(s->iserror);
            EXPECT_EQ(s->number, 12010);
            EXPECT_NE(std::string(s->description).find(c.reason), std::string::npos) << s->description;
        } else {
            ASSERT_FALSE(s->iserror) << s->description;
            HAP_DeviceInfo *info = nullptr;
            ASSERT_FALSE(HAP_GetDeviceInfo(id, &info)->iserror);
            EXPECT_EQ(info->numToggles, c.toggles);
        }
        HAP_Close(&id);
    }
}

} // namespace
