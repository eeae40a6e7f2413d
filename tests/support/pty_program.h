// Test support: a program run on a pseudo-terminal, as a user at a terminal runs it. The test sends
// keys and waits for text on the screen; the child is stopped and reaped when the fixture goes.
#pragma once

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace ptyprogram {

class PtyProgram {
  public:
    PtyProgram() = default;
    PtyProgram(const PtyProgram &) = delete;
    PtyProgram &operator=(const PtyProgram &) = delete;
    ~PtyProgram() { Stop(); }

    // Starts path with args in directory (empty: the test's own) with extra environment settings.
    // Output lines end in "\n" as written (the terminal does not add "\r").
    bool Start(const std::string &path, const std::vector<std::string> &args,
               const std::string &directory = "",
               const std::vector<std::pair<std::string, std::string>> &environment = {}) {
        Stop();
        screen_.clear();
        mark_ = 0;
        exit_ = -1;
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            termios t;
            if (tcgetattr(STDIN_FILENO, &t) == 0) {
                t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
                tcsetattr(STDIN_FILENO, TCSANOW, &t);
            }
            for (const auto &[name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
            if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
            std::vector<char *> raw;
            for (std::string &a : argv) raw.push_back(a.data());
            raw.push_back(nullptr);
            execv(path.c_str(), raw.data());
            _exit(127);
        }
        return true;
    }

    void Send(const std::string &keys) {
        size_t done = 0;
        while (done < keys.size()) {
            ssize_t n = write(master_, keys.data() + done, keys.size() - done);
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

    // Waits until text appears after the previous match; the search then continues behind it.
    bool WaitFor(const std::string &text, double seconds = 10) {
        auto end = Deadline(seconds);
        for (;;) {
            size_t at = screen_.find(text, mark_);
            if (at != std::string::npos) {
                mark_ = at + text.size();
                return true;
            }
            if (!ReadUntil(end)) return false;
        }
    }

    // The screen's text after the previous match, once more output has had ms to arrive.
    std::string Rest(int ms = 300) {
        auto end = Deadline(ms / 1000.0);
        while (ReadUntil(end)) {
        }
        return screen_.substr(mark_);
    }

    const std::string &Screen() const { return screen_; }
    int Master() const { return master_; }
    pid_t Pid() const { return pid_; }

    // Waits for the program to end, reading its output meanwhile: the exit status, 128 + n when a
    // signal n ended it, -1 when it was still running after the time given.
    int Wait(double seconds = 10) {
        auto end = Deadline(seconds);
        while (pid_ > 0) {
            int status = 0;
            pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                pid_ = -1;
                exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                while (ReadUntil(Deadline(0.05))) { // what it wrote last
                }
                break;
            }
            if (std::chrono::steady_clock::now() >= end) return -1;
            ReadUntil(std::min(end, Deadline(0.05)));
        }
        return exit_;
    }

    void Stop() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (master_ >= 0) close(master_);
        master_ = -1;
    }

  private:
    static std::chrono::steady_clock::time_point Deadline(double seconds) {
        return std::chrono::steady_clock::now() +
               std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    }

    // Reads one piece of what the program writes, waiting until the deadline at most; false when
    // nothing came (or the program closed the terminal: EIO once it is gone).
    bool ReadUntil(std::chrono::steady_clock::time_point end) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || master_ < 0) return false;
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buffer[4096];
        ssize_t n = read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        screen_.append(buffer, static_cast<size_t>(n));
        return true;
    }

    int master_ = -1;
    pid_t pid_ = -1;
    int exit_ = -1;
    std::string screen_;
    size_t mark_ = 0;
};

} // namespace ptyprogram
