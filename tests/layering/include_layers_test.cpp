// The folder layering of the sources: every quoted include names a file of the same layer or a
// lower one. The table is the layering, lowest first; a source outside it is an error, so a new
// folder gets its place written down here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Layer {
    int rank;
    const char *prefix; // the longest matching prefix decides
};

const Layer kLayers[] = {
    // Ground: arithmetic, the terminal helpers, and the exported types the server record is made of.
    {0, "math/"},
    {0, "console/"},
    {0, "client/zandrel.h"},
    // The server record, its locks and error record, time, line tokens and replies, the tick and the
    // servo drivers that run it; the device-channel interface the tick reads and writes through; the
    // control framework the tick runs (types, instances, links), whose operations the library fills in.
    {1, "servo/"},
    {1, "devices/device_channel."},
    {1, "devices/device_frame."},
    {1, "devices/safe_stop."},
    {1, "devices/port_policy."},
    {1, "controls/framework/"},
    // The drivers and the built-in control families.
    {2, "devices/"},
    {2, "controls/library/"},
    // The lifecycle and the configuration keys, which open drivers, add controls and start the servo.
    {3, "server/"},
    // The packet server and its transports, which hand requests to the configuration and the controls.
    {4, "protocol/"},
    // The client library and the effects built on it.
    {5, "client/"},
    {5, "effects/"},
    // Programs.
    {6, "haphost/"},
    {6, "hapsim/"},
    {6, "haptest/"},
    {6, "tools/"},
    {6, "examples/"},
};

// Folders whose sources stand outside the library's layering.
const char *const kUnlayered[] = {"tests", "bench", "build", "python", "cmake", "scripts", "man", "config"};

int RankOf(const std::string &path) {
    int rank = -1;
    size_t longest = 0;
    for (const Layer &l : kLayers) {
        const std::string p = l.prefix;
        if (path.compare(0, p.size(), p) == 0 && p.size() > longest) rank = l.rank, longest = p.size();
    }
    return rank;
}

bool Unlayered(const std::string &path) {
    const std::string top = path.substr(0, path.find('/'));
    if (top.rfind("build", 0) == 0 || top[0] == '.') return true;
    for (const char *u : kUnlayered)
        if (top == u) return true;
    return false;
}

std::vector<std::string> Sources(const fs::path &root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).generic_string();
        if (it->is_directory()) {
            if (Unlayered(rel)) it.disable_recursion_pending();
            continue;
        }
        const std::string ext = it->path().extension().string();
        if ((ext == ".h" || ext == ".cpp" || ext == ".c") && rel.find('/') != std::string::npos)
            out.push_back(rel);
    }
    return out;
}

TEST(IncludeLayers, NoSourceIncludesAHigherLayer) {
    const fs::path root = ZANDREL_SOURCE_DIR;
    const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    const std::vector<std::string> sources = Sources(root);
    ASSERT_GT(sources.size(), 50u);
    for (const std::string &src : sources) {
        const int from = RankOf(src);
        EXPECT_GE(from, 0) << src << " lies in no layer: give its folder a place in the table";
        std::ifstream in(root / src);
        std::string line;
        for (int n = 1; std::getline(in, line); ++n) {
            std::smatch m;
            if (!std::regex_search(line, m, include)) continue;
            const std::string target = m[1];
            const int to = RankOf(target);
            if (to < 0) continue; // beside the file, or a tests/ helper
            EXPECT_LE(to, from) << src << ":" << n << " includes " << target << " from a higher layer";
        }
    }
}

} // namespace
