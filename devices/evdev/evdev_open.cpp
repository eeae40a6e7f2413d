// Finding, opening and describing an event-interface device, and mapping the configured records
// and toggles onto its axes and keys.
#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "devices/evdev/evdev_state.h"
#include "devices/port_policy.h"
#include "servo/server_error.h"

namespace {

// Read-write for the effects; a device we may only read is still an input device.
int OpenDevice(const std::string &path, bool *writable) {
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    *writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    return fd;
}

// The folder a device name is searched in: $ZANDREL_EVDEV_DIR, else /dev/input.
std::string SearchFolder() {
    const char *d = std::getenv("ZANDREL_EVDEV_DIR");
    return d && *d ? d : "/dev/input";
}

// The first eventN of the folder, in N order, whose name is `name`; empty when none is.
std::string FindByName(const std::string &name) {
    const std::string folder = SearchFolder();
    DIR *dir = opendir(folder.c_str());
    if (!dir) return "";
    std::vector<std::string> candidates;
    while (dirent *entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "event", 5) == 0) candidates.emplace_back(entry->d_name);
    }
    closedir(dir);
    std::sort(candidates.begin(), candidates.end(), [](const std::string &a, const std::string &b) {
        return std::atoi(a.c_str() + 5) < std::atoi(b.c_str() + 5);
    });
    for (const std::string &c : candidates) {
        const std::string path = folder + "/" + c;
        if (!PortPolicyAllows(path.c_str())) continue;
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        libevdev *dev = nullptr;
        bool match = false;
        if (libevdev_new_from_fd(fd, &dev) == 0) {
            const char *n = libevdev_get_name(dev);
            match = n && name == n;
            libevdev_free(dev);
        }
        ::close(fd);
        if (match) return path;
    }
    return "";
}

// The configured code of index in map, or -1.
int Configured(const std::vector<EvdevCodeMap> &map, int index) {
    for (const EvdevCodeMap &m : map)
        if (m.index == index) return m.code;
    return -1;
}

// Codes of a type the device has, ascending: the default order of records and toggles.
std::vector<int> PresentCodes(libevdev *dev, unsigned type, int max) {
    std::vector<int> codes;
    for (int c = 0; c <= max; ++c)
        if (libevdev_has_event_code(dev, type, static_cast<unsigned>(c))) codes.push_back(c);
    return codes;
}

// Each index takes its configured code, or the next of the device's codes no line took.
std::vector<int> MapCodes(const std::vector<EvdevCodeMap> &map, const std::vector<int> &present,
                          size_t count) {
    std::vector<int> out(count, -1);
    std::vector<int> free = present;
    for (const EvdevCodeMap &m : map) free.erase(std::remove(free.begin(), free.end(), m.code), free.end());
    size_t next = 0;
    for (size_t i = 0; i < count; ++i) {
        out[i] = Configured(map, static_cast<int>(i));
        if (out[i] < 0 && next < free.size()) out[i] = free[next++];
    }
    return out;
}

} // namespace

EvdevState::~EvdevState() {
    if (dev) libevdev_free(dev);
}

int EvdevOpen(EvdevState &e, const DeviceFrame &frame) {
    const char *over = std::getenv("ZANDREL_EVDEV");
    const std::string wanted = over && *over ? over : e.device;
    if (wanted.empty()) {
        RecordServerError(kEvdevOpenFailed, "EVDEV_Init(no EvdevDevice line names the device)");
        return 0;
    }
    std::string path = wanted;
    if (wanted[0] != '/') {
        path = FindByName(wanted);
        if (path.empty()) {
            RecordServerError(kEvdevOpenFailed, "EVDEV_Init(no event device named '%s' in %s)",
                              wanted.c_str(), SearchFolder().c_str());
            return 0;
        }
    }
    // A peer over the network opens only what the host lets it, as for serial ports.
    if (!PortPolicyAllows(path.c_str())) {
        RecordServerError(kEvdevOpenFailed,
                          "EVDEV_Init(cannot open %s: not open to remote clients (the host allows it with "
                          "--allow-port))",
                          path.c_str());
        return 0;
    }
    bool writable = false;
    const int fd = OpenDevice(path, &writable);
    if (fd < 0) {
        const int err = errno;
        RecordServerError(kEvdevOpenFailed, "EVDEV_Init(cannot open %s: %s%s)", path.c_str(),
                          std::strerror(err),
                          err == EACCES ? "; the input group or a udev rule grants access" : "");
        return 0;
    }
    if (e.dev) libevdev_free(e.dev);
    e.dev = nullptr;
    if (e.fd > 0) ::close(e.fd);
    e.fd = fd;
    const int rc = libevdev_new_from_fd(fd, &e.dev);
    if (rc < 0) {
        e.dev = nullptr;
        RecordServerError(kEvdevOpenFailed, "EVDEV_Init(%s is not an event device: %s)", path.c_str(),
                          std::strerror(-rc));
        return 0;
    }
    e.path = path;
    e.name = libevdev_get_name(e.dev) ? libevdev_get_name(e.dev) : "";
    e.gone = false;

    const size_t records = frame.records.size();
    e.axisCode = MapCodes(e.axisMap, PresentCodes(e.dev, EV_ABS, ABS_MAX), records);
    e.axisCentre.assign(records, 0);
    for (size_t i = 0; i < records; ++i) {
        const int code = e.axisCode[i];
        const input_absinfo *info =
            code >= 0 ? libevdev_get_abs_info(e.dev, static_cast<unsigned>(code)) : nullptr;
        if (!info) {
            const char *codeName =
                code >= 0 ? libevdev_event_code_get_name(EV_ABS, static_cast<unsigned>(code)) : nullptr;
            RecordServerError(kEvdevOpenFailed, "EVDEV_Init(%s (%s) has no absolute axis %s for record %zu)",
                              path.c_str(), e.name.c_str(), codeName ? codeName : "left", i);
            return 0;
        }
        e.axisCentre[i] = (static_cast<double>(info->minimum) + info->maximum) / 2;
    }
    e.buttonCode = MapCodes(e.buttonMap, PresentCodes(e.dev, EV_KEY, KEY_MAX), frame.toggles.size());
    e.inputOnly = nullptr;
    e.inputOnlySaid = false;
    if (!writable) {
        e.force.clear();
        e.inputOnly = "opened read-only";
        return 1;
    }
    return EvdevForceStart(e, frame);
}
