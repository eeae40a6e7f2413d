// The ports a remote peer may open: /dev/ttyS*, /dev/ttyUSB*, /dev/ttyACM* and what the host adds;
// never a pseudo-terminal or a console of this machine unless the host names it.
#include "devices/port_policy.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::atomic<bool> remotePeer{false};
std::mutex allowedMutex;
std::vector<std::string> allowed;

// The file a path names after symbolic links (a udev alias, hapsim's --link), or the path itself
// when it cannot be resolved.
std::string Resolved(const char *path) {
    char buffer[PATH_MAX];
    return realpath(path, buffer) ? std::string(buffer) : std::string(path);
}

// /dev/<prefix><digits>: the kinds of device a serial line is.
bool SerialDeviceName(const std::string &path) {
    for (const char *prefix : {"/dev/ttyS", "/dev/ttyUSB", "/dev/ttyACM"}) {
        const size_t n = std::strlen(prefix);
        if (path.compare(0, n, prefix) != 0 || path.size() == n) continue;
        bool digits = true;
        for (size_t k = n; k < path.size(); ++k) digits = digits && path[k] >= '0' && path[k] <= '9';
        if (digits) return true;
    }
    return false;
}

} // namespace

bool PortPolicyAllow(const char *path) {
    if (!path || path[0] != '/' || std::strlen(path) >= PATH_MAX) return false;
    std::lock_guard<std::mutex> lock(allowedMutex);
    allowed.emplace_back(path);
    allowed.push_back(Resolved(path));
    return true;
}

void PortPolicyClearAllowed() {
    std::lock_guard<std::mutex> lock(allowedMutex);
    allowed.clear();
}

void PortPolicySetRemote(bool remote) {
    remotePeer.store(remote, std::memory_order_relaxed);
}

bool PortPolicyRemote() {
    return remotePeer.load(std::memory_order_relaxed);
}

bool PortPolicyAllows(const char *path) {
    if (!PortPolicyRemote()) return true;
    const std::string given(path), real = Resolved(path);
    if (SerialDeviceName(real)) return true;
    std::lock_guard<std::mutex> lock(allowedMutex);
    for (const std::string &a : allowed)
        if (a == given || a == real) return true;
    return false;
}
