// Test support: hapsim, the simulated device, as a child process on a real pseudo-terminal. The
// fixture starts it with the arguments given plus a control FIFO (and a record file when asked)
// in a fresh temporary folder, waits for its "hapsim: DEVICE on PTY" line, points ZANDREL_COMn of
// the test process at the pseudo-terminal, sends control lines, reads the record, and stops it,
// restores the variable and removes the folder when it goes.
//
//     hapsimfixture::Hapsim sim({"--fixed-step", "1", "ZandrelJoystick3"}, {.record = true});
//     ASSERT_TRUE(sim.Started()) << sim.Log();
//     sim.Send("press 3");
//
// The binary's path comes from the compile definition ZANDREL_HAPSIM_PATH; the shipped device
// file from ZANDREL_SOURCE_DIR (ShippedDevices()). Tests without a pseudo-terminal skip.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "client/zandrel.h"

namespace hapsimfixture {

inline const char *HapsimPath() {
#ifdef ZANDREL_HAPSIM_PATH
    return ZANDREL_HAPSIM_PATH;
#else
    return "hapsim";
#endif
}

// The repository's config/HAPTIC.DEV, whose configuration files hapsim finds from there; empty
// when the build did not pass ZANDREL_SOURCE_DIR.
inline std::string ShippedDevices() {
#ifdef ZANDREL_SOURCE_DIR
    return std::string(ZANDREL_SOURCE_DIR) + "/config/HAPTIC.DEV";
#else
    return "";
#endif
}

// Whether this machine can open pseudo-terminals at all (containers without /dev/pts cannot).
inline bool HavePseudoTerminals() {
    int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

inline double NowSeconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The slowest of the HAP_GetPos calls made back to back, a millisecond apart, for the given time,
// in seconds; -1 after a call that failed. Shows whether requests wait for a silent line.
inline double SlowestGetPos(Haptic_ID *id, double seconds) {
    double slowest = 0;
    const double end = NowSeconds() + seconds;
    float pos[8] = {};
    while (NowSeconds() < end) {
        const double t0 = NowSeconds();
        if (HAP_GetPos(id, pos)->iserror) return -1;
        slowest = std::max(slowest, NowSeconds() - t0);
        usleep(1000);
    }
    return slowest;
}

struct Options {
    bool record = false;       // pass --record <dir>/record.csv
    bool control = true;       // pass --control <dir>/control
    std::string port = "COM1"; // which ZANDREL_COMn to point at the pseudo-terminal ("" for none)
    bool devices = true;       // pass --devices ShippedDevices() unless args name a device file
    double startSeconds = 10;  // bound on the wait for the first line
};

class Hapsim {
  public:
    // args: hapsim's own arguments, DEVICE last or followed by "-- COMMAND ...".
    explicit Hapsim(std::vector<std::string> args, Options options = {}) : options_(std::move(options)) {
        char pattern[] = "/tmp/zandrel-hapsim-XXXXXX";
        if (const char *d = mkdtemp(pattern)) dir_ = d;
        if (dir_.empty()) return;
        std::vector<std::string> full = {HapsimPath()};
        if (options_.control) full.insert(full.end(), {"--control", ControlPath()});
        if (options_.record) full.insert(full.end(), {"--record", RecordPath()});
        bool named = false;
        for (const std::string &a : args) named = named || a == "--devices";
        if (options_.devices && !named && !ShippedDevices().empty())
            full.insert(full.end(), {"--devices", ShippedDevices()});
        full.insert(full.end(), args.begin(), args.end());
        Spawn(full);
    }

    Hapsim(const Hapsim &) = delete;
    Hapsim &operator=(const Hapsim &) = delete;

    ~Hapsim() {
        Stop();
        RestoreVariable();
        if (out_ >= 0) ::close(out_);
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    // True once hapsim printed its line; Log() says why not otherwise.
    bool Started() const { return !pty_.empty(); }
    const std::string &PtyPath() const { return pty_; }
    // The whole first line, "hapsim: DEVICE on PTY".
    const std::string &Line() const { return line_; }
    const std::string &Dir() const { return dir_; }
    std::string ControlPath() const { return dir_ + "/control"; }
    std::string RecordPath() const { return dir_ + "/record.csv"; }
    pid_t Pid() const { return pid_; }

    // One control line to the FIFO (the line end is added). False when it cannot be written.
    bool Send(const std::string &line) const {
        if (!Started() || !options_.control) return false;
        int fd = ::open(ControlPath().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        std::string text = line + "\n";
        bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return ok;
    }

    // hapsim's stderr so far.
    std::string Log() const { return ReadFile(dir_ + "/stderr.log"); }

    // The record file as text, and as rows of fields (the header first). hapsim flushes the
    // record every 0.2 s while it runs and at its end; Stop() first for all of it.
    std::string Record() const { return ReadFile(RecordPath()); }
    std::vector<std::vector<std::string>> RecordRows() const {
        std::vector<std::vector<std::string>> rows;
        std::istringstream in(Record());
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::string field;
            std::istringstream cells(line);
            while (std::getline(cells, field, ',')) fields.push_back(field);
            if (!line.empty() && line.back() == ',') fields.emplace_back();
            rows.push_back(std::move(fields));
        }
        return rows;
    }

    // Waits until the log holds text, at most seconds; true when it does.
    bool WaitForLog(const std::string &text, double seconds = 5) const {
        const double end = NowSeconds() + seconds;
        do {
            if (Log().find(text) != std::string::npos) return true;
            usleep(10000);
        } while (NowSeconds() < end);
        return false;
    }

    // Waits (bounded) for hapsim to end by itself; its exit status, or -1 when it still runs.
    int Wait(double seconds = 10) {
        if (pid_ <= 0) return status_;
        const double end = NowSeconds() + seconds;
        while (true) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (r < 0 && errno != EINTR) {
                pid_ = -1;
                return status_;
            }
            if (NowSeconds() >= end) return -1;
            usleep(5000);
        }
    }

    // SIGTERM, a bounded wait, then SIGKILL; the exit status.
    int Stop() {
        if (pid_ <= 0) return status_;
        kill(pid_, SIGTERM);
        if (Wait(5) >= 0) return status_;
        kill(pid_, SIGKILL);
        return Wait(5);
    }

  private:
    static std::string ReadFile(const std::string &path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    void Spawn(const std::vector<std::string> &args) {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) return;
        const std::string log = dir_ + "/stderr.log";
        std::vector<char *> argv;
        for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            int in = ::open("/dev/null", O_RDONLY);
            int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (in >= 0) dup2(in, STDIN_FILENO);
            if (err >= 0) dup2(err, STDERR_FILENO);
            dup2(pipeFds[1], STDOUT_FILENO);
            execv(argv[0], argv.data());
            _exit(127);
        }
        ::close(pipeFds[1]);
        out_ = pipeFds[0];
        if (pid_ < 0) return;
        ReadFirstLine();
        if (Started() && !options_.port.empty()) SetVariable();
    }

    void ReadFirstLine() {
        const double end = NowSeconds() + options_.startSeconds;
        std::string text;
        while (text.find('\n') == std::string::npos) {
            const double left = end - NowSeconds();
            if (left <= 0) return;
            pollfd fd{out_, POLLIN, 0};
            int r = poll(&fd, 1, static_cast<int>(left * 1000) + 1);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return;
            char buf[256];
            ssize_t n = ::read(out_, buf, sizeof buf);
            if (n <= 0) return; // hapsim ended before its line
            text.append(buf, static_cast<size_t>(n));
        }
        line_ = text.substr(0, text.find('\n'));
        const std::string marker = " on ";
        size_t at = line_.rfind(marker);
        if (line_.rfind("hapsim: ", 0) == 0 && at != std::string::npos)
            pty_ = line_.substr(at + marker.size());
    }

    void SetVariable() {
        variable_ = "ZANDREL_" + options_.port;
        if (const char *old = std::getenv(variable_.c_str())) {
            hadOld_ = true;
            old_ = old;
        }
        setenv(variable_.c_str(), pty_.c_str(), 1);
    }

    void RestoreVariable() {
        if (variable_.empty()) return;
        if (hadOld_)
            setenv(variable_.c_str(), old_.c_str(), 1);
        else
            unsetenv(variable_.c_str());
    }

    Options options_;
    std::string dir_, pty_, line_;
    pid_t pid_ = -1;
    int out_ = -1;
    int status_ = -1;
    std::string variable_, old_;
    bool hadOld_ = false;
};

} // namespace hapsimfixture
