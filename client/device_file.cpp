// Choosing the device file: an explicit name, the environment, then the folders a user or an
// installation keeps one in. One rule for every program and binding, so all of them agree.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "client/status.h"
#include "client/zandrel.h"

namespace {

bool IsRegularFile(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EndsWith(const std::string &text, const std::string &tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The prefix this code was installed under, found from the file it was loaded from (the library,
// or a program that has the library built in), so a tree installed with --prefix or moved after
// installing still finds its own configurations. Empty when it runs from a build folder.
std::string LoadedPrefix() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void *>(&HAP_FindDeviceFile), &info) || !info.dli_fname) return {};
    std::string folder = info.dli_fname;
    if (folder.find('/') == std::string::npos) {
        // The program itself: the loader names it without a path.
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return {};
        folder.assign(self, static_cast<size_t>(n));
    }
    size_t slash = folder.rfind('/');
    if (slash == std::string::npos) return {};
    folder.erase(slash);
    for (const char *below : {ZANDREL_INSTALL_LIBDIR, ZANDREL_INSTALL_BINDIR}) {
        const std::string tail = std::string("/") + below;
        if (EndsWith(folder, tail)) return folder.substr(0, folder.size() - tail.size());
    }
    return {};
}

std::vector<std::string> Candidates() {
    std::vector<std::string> places = {"config/HAPTIC.DEV", "../config/HAPTIC.DEV"};
    const char *xdg = std::getenv("XDG_CONFIG_HOME");
    const char *home = std::getenv("HOME");
    if (xdg && *xdg == '/')
        places.push_back(std::string(xdg) + "/zandrel/HAPTIC.DEV");
    else if (home && *home)
        places.push_back(std::string(home) + "/.config/zandrel/HAPTIC.DEV");
    places.emplace_back("/etc/zandrel/HAPTIC.DEV");
    const std::string installed = std::string("/") + ZANDREL_INSTALL_DATADIR + "/zandrel/config/HAPTIC.DEV";
    const std::string loaded = LoadedPrefix();
    if (!loaded.empty()) places.push_back(loaded + installed);
    if (loaded != ZANDREL_INSTALL_PREFIX) places.push_back(ZANDREL_INSTALL_PREFIX + installed);
    return places;
}

HAP_Status *Chosen(const std::string &file, char *path, size_t size) {
    if (file.size() >= size)
        return ZDC_SetSharedError(12007, "HAP_FindDeviceFile(Device File '%.900s' does not fit in %zu bytes)",
                                  file.c_str(), size);
    std::memcpy(path, file.c_str(), file.size() + 1);
    return SharedNoError();
}

} // namespace

extern "C" ZANDREL_EXPORT HAP_Status *HAP_FindDeviceFile(const char *given, char *path, size_t size) try {
    if (!path || size == 0) return ZDC_SetSharedError(12007, "HAP_FindDeviceFile(no room for the path)");
    path[0] = '\0';
    // A name the user gave is kept even when missing: falling back would open another device.
    if (given && *given) {
        if (!IsRegularFile(given))
            return ZDC_SetSharedError(12007, "HAP_FindDeviceFile(Device File '%.900s' not found)", given);
        return Chosen(given, path, size);
    }
    const char *fromEnvironment = std::getenv("ZANDREL_DEVICE_FILE");
    if (fromEnvironment && *fromEnvironment) {
        if (!IsRegularFile(fromEnvironment))
            return ZDC_SetSharedError(
                12007, "HAP_FindDeviceFile(Device File '%.850s' of ZANDREL_DEVICE_FILE not found)",
                fromEnvironment);
        return Chosen(fromEnvironment, path, size);
    }
    std::string looked;
    for (const std::string &place : Candidates()) {
        if (IsRegularFile(place)) return Chosen(place, path, size);
        looked += (looked.empty() ? "" : ", ") + place;
    }
    return ZDC_SetSharedError(12007, "HAP_FindDeviceFile(Device File not found; looked for %.880s)",
                              looked.c_str());
} catch (const std::bad_alloc &) {
    return NoMemory(nullptr, "HAP_FindDeviceFile");
}
