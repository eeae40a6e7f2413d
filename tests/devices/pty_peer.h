// Test support: the device end of a real pseudo-terminal, driven by the test byte for byte where a
// case needs exact bytes on the line (a report cut short, two reports in one read). A thread
// collects what the host writes and answers through the test's handler.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ptypeer {

using Bytes = std::vector<uint8_t>;

class PtyPeer {
  public:
    // handler(bytes just received) returns what to write back; it runs on the peer's thread.
    using Handler = std::function<Bytes(const Bytes &)>;

    explicit PtyPeer(Handler handler = nullptr) : handler_(std::move(handler)) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) return;
        // Raw mode on the slave's line discipline stays for every later opener.
        int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0) return;
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        ::close(slave);
        path_ = name;
        thread_ = std::thread([this] { Run(); });
    }
    ~PtyPeer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (master_ >= 0) ::close(master_);
    }
    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    const std::string &Path() const { return path_; }
    bool Ok() const { return !path_.empty(); }

    void Write(const Bytes &b) {
        std::lock_guard<std::mutex> lock(writeMutex_);
        size_t at = 0;
        for (int tries = 0; at < b.size() && tries < 1000; ++tries) {
            ssize_t n = ::write(master_, b.data() + at, b.size() - at);
            if (n > 0)
                at += static_cast<size_t>(n);
            else
                usleep(1000);
        }
    }

    // Everything the host wrote so far.
    Bytes Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    void ClearReceived() {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.clear();
    }
    // Waits (bounded) until the host has written at least n bytes in all.
    bool WaitReceived(size_t n, double seconds = 5) {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (Received().size() >= n) return true;
            usleep(1000);
        }
        return Received().size() >= n;
    }

    // True while no host holds the line open (before its first open, or after it closed).
    bool HostGone() const {
        pollfd p{master_, POLLIN, 0};
        return poll(&p, 1, 0) > 0 && (p.revents & POLLHUP);
    }
    bool WaitHostGone(double seconds = 5) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (HostGone()) return true;
            usleep(2000);
        }
        return HostGone();
    }

  private:
    void Run() {
        uint8_t buf[4096];
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) { // no host on the line yet, or it closed: look again shortly
                usleep(2000);
                continue;
            }
            Bytes chunk(buf, buf + n);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                received_.insert(received_.end(), chunk.begin(), chunk.end());
            }
            if (handler_) {
                Bytes answer = handler_(chunk);
                if (!answer.empty()) Write(answer);
            }
        }
    }

    Handler handler_;
    int master_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_, writeMutex_;
    Bytes received_;
};

// Waits (bounded) until at least n bytes wait to be read on descriptor fd: a pseudo-terminal
// hands written bytes over asynchronously.
inline bool WaitReadable(int fd, int n, double seconds = 2) {
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) == 0 && queued >= n) return true;
        usleep(500);
    }
    return false;
}

} // namespace ptypeer
