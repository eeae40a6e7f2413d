// The device-file rule every program shares: the given name, ZANDREL_DEVICE_FILE, then config/,
// ../config/ and the user's configuration folder, in that order; a file found nowhere names every
// place looked.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/zandrel.h"

namespace {

namespace fs = std::filesystem;

// Runs HAP_FindDeviceFile in a throwaway directory tree, so the caller's own directory and
// settings do not decide the result. Relative places resolve against the working directory and the
// others against environment variables, so SetUp redirects both into root_ before a test starts.
// The tests then steer the search by making files with Make, removing them and setting variables,
// and read each outcome through Found. Working directory and environment belong to the whole
// process, so these tests cannot run side by side in one process.
class DeviceFileRule : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the six X in place, so this has to be a writable array and not a string
        // literal.
        char pattern[] = "/tmp/zandrel-rule-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        previous_ = fs::current_path();
        fs::create_directories(root_ / "top/work");
        // Two levels below root_, so that ../config resolves to top/config, still inside the tree
        // that TearDown deletes.
        fs::current_path(root_ / "top/work");
        unsetenv("ZANDREL_DEVICE_FILE");
        setenv("HOME", (root_ / "home").c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
    }
    void TearDown() override {
        // Leave the tree first; otherwise the process would be left in a deleted directory.
        fs::current_path(previous_);
        fs::remove_all(root_);
    }
    static void Make(const fs::path &file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "Dummy FunCall dummy.cfg\n";
    }
    // Folds both outcomes into one string, so a single comparison checks either the path or the
    // error text.
    std::string Found(const char *given = nullptr) {
        char path[4096];
        HAP_Status *s = HAP_FindDeviceFile(given, path, sizeof path);
        return s->iserror ? std::string("error: ") + s->description : std::string(path);
    }
    fs::path root_, previous_;
};

TEST_F(DeviceFileRule, FirstOfTheOrderWins) {
    const fs::path given = root_ / "given.dev", environment = root_ / "environment.dev";
    const fs::path here = root_ / "top/work/config/HAPTIC.DEV", above = root_ / "top/config/HAPTIC.DEV";
    const fs::path home = root_ / "home/.config/zandrel/HAPTIC.DEV", xdg = root_ / "xdg/zandrel/HAPTIC.DEV";
    // All six files exist at the start. Each later step takes away only the current winner, so the
    // next result proves the order: with config/ emptied, ../config/ wins although the home file
    // is there too.
    for (const fs::path &f : {given, environment, here, above, home, xdg}) Make(f);
    setenv("ZANDREL_DEVICE_FILE", environment.c_str(), 1);
    EXPECT_EQ(Found(given.c_str()), given.string());
    EXPECT_EQ(Found(), environment.string());
    unsetenv("ZANDREL_DEVICE_FILE");
    EXPECT_EQ(Found(), "config/HAPTIC.DEV");
    fs::remove(here);
    EXPECT_EQ(Found(), "../config/HAPTIC.DEV");
    fs::remove(above);
    EXPECT_EQ(Found(), home.string());
    // The home file still exists here, so finding the other one shows which of the two folders is
    // used.
    setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1); // replaces ~/.config
    EXPECT_EQ(Found(), xdg.string());
}

TEST_F(DeviceFileRule, AMissingFileSaysWhereItLooked) {
    EXPECT_EQ(Found("/nonexistent/HAPTIC.DEV"),
              "error: HAP_FindDeviceFile(Device File '/nonexistent/HAPTIC.DEV' not found)");
    // A name the user gave is not replaced by a file found elsewhere.
    Make(root_ / "top/work/config/HAPTIC.DEV");
    setenv("ZANDREL_DEVICE_FILE", "/nonexistent/env.dev", 1);
    EXPECT_EQ(
        Found(),
        "error: HAP_FindDeviceFile(Device File '/nonexistent/env.dev' of ZANDREL_DEVICE_FILE not found)");
    unsetenv("ZANDREL_DEVICE_FILE");
    // With this file gone and HOME pointing into the tree, the search has to run through its whole
    // list.
    fs::remove(root_ / "top/work/config/HAPTIC.DEV");
    const std::string message = Found();
    const std::string home = (root_ / "home/.config/zandrel/HAPTIC.DEV").string();
    if (fs::exists("/etc/zandrel/HAPTIC.DEV")) GTEST_SKIP() << "this machine has /etc/zandrel/HAPTIC.DEV";
    // rfind from position 0 matches only at the start, so this checks a prefix and leaves open
    // what follows the /etc entry.
    EXPECT_EQ(message.rfind("error: HAP_FindDeviceFile(Device File not found; looked for config/HAPTIC.DEV, "
                            "../config/HAPTIC.DEV, " +
                                home + ", /etc/zandrel/HAPTIC.DEV, ",
                            0),
              0u)
        << message;
    // Too small a buffer is an error, never a cut path.
    Make(root_ / "top/work/config/HAPTIC.DEV");
    // The path config/HAPTIC.DEV needs 17 characters and a terminator, 18 bytes, so 8 cannot hold
    // it.
    char small[8];
    EXPECT_EQ(HAP_FindDeviceFile(nullptr, small, sizeof small)->iserror, 1);
    EXPECT_EQ(small[0], '\0');
}

} // namespace
