// The raw reference of the serial-device benchmarks: a pseudo-terminal whose other end is a bare
// echo process, and where the benchmark runs: the benchmark on one CPU and its device peers (hapsim
// and the echo process, both started while the peers' pin holds) on the same CPU or on another one,
// so the driver and its raw reference always meet the same placement.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace ptyreference {

inline bool WaitIn(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 1000) == 1;
}

inline double Quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// A pseudo-terminal whose other end is a child process that answers every `out` bytes with `in`.
class RawEcho {
  public:
    RawEcho(size_t out, size_t in) : out_(std::min<size_t>(out, kMax)), in_(std::min<size_t>(in, kMax)) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        char name[128];
        if (ptsname_r(master_, name, sizeof name) != 0) return;
        slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0) return;
        termios t{};
        tcgetattr(slave_, &t);
        cfmakeraw(&t);
        tcsetattr(slave_, TCSANOW, &t);
        child_ = fork();
        if (child_ == 0) {
            uint8_t buf[kMax] = {};
            for (;;) {
                size_t got = 0;
                while (got < out_) {
                    ssize_t n = ::read(master_, buf + got, out_ - got);
                    if (n <= 0) _exit(0);
                    got += static_cast<size_t>(n);
                }
                if (::write(master_, buf, in_) != static_cast<ssize_t>(in_)) _exit(0);
            }
        }
    }
    ~RawEcho() {
        if (child_ > 0) {
            kill(child_, SIGTERM);
            waitpid(child_, nullptr, 0);
        }
        if (slave_ >= 0) ::close(slave_);
        if (master_ >= 0) ::close(master_);
    }
    RawEcho(const RawEcho &) = delete;
    RawEcho &operator=(const RawEcho &) = delete;

    bool Ok() const { return child_ > 0; }

    // n exchanges the way a servo tick makes them: take the answer to the previous packet, then send
    // the next, so one packet is always in flight.
    void Exchanges(int n) {
        if (!primed_) primed_ = Send();
        for (int i = 0; i < n; ++i)
            if (!Receive() || !Send()) return;
    }

    // n exchanges the way a tick with a read time-out of 0 makes them: take whatever has come
    // back by now, without waiting, then send the next packet.
    void ExchangesWithoutWaiting(int n) {
        if (!nonBlocking_) nonBlocking_ = fcntl(slave_, F_SETFL, fcntl(slave_, F_GETFL) | O_NONBLOCK) == 0;
        uint8_t buf[kMax];
        for (int i = 0; i < n; ++i) {
            while (::read(slave_, buf, sizeof buf) > 0) {
            }
            if (!Send()) return;
        }
    }

  private:
    static constexpr size_t kMax = 64;

    bool Send() {
        uint8_t buf[kMax] = {};
        return ::write(slave_, buf, out_) == static_cast<ssize_t>(out_);
    }
    bool Receive() {
        uint8_t buf[kMax];
        size_t got = 0;
        while (got < in_ && WaitIn(slave_)) {
            ssize_t r = ::read(slave_, buf + got, in_ - got);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return got == in_;
    }

    size_t out_, in_;
    int master_ = -1, slave_ = -1;
    pid_t child_ = -1;
    bool primed_ = false;
    bool nonBlocking_ = false;
};

inline std::vector<int> AllowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

inline bool PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// Case 0: everything on the first allowed CPU; case 1: the peers half the allowed CPUs away.
// Pins this process to the peers' CPU at construction (children started now inherit it), to the
// benchmark's CPU at Client(), and restores the original set at destruction.
class Placement {
  public:
    explicit Placement(long which) {
        sched_getaffinity(0, sizeof saved_, &saved_);
        const std::vector<int> cpus = AllowedCpus();
        if (cpus.empty() || (which == 1 && cpus.size() < 2)) return;
        client_ = cpus[0];
        peer_ = which == 1 ? cpus[cpus.size() / 2] : cpus[0];
        ok_ = PinTo(peer_);
    }
    ~Placement() { sched_setaffinity(0, sizeof saved_, &saved_); }
    Placement(const Placement &) = delete;
    Placement &operator=(const Placement &) = delete;

    bool Ok() const { return ok_; }
    void Client() { PinTo(client_); }
    std::string Describe() const {
        char text[96];
        std::snprintf(text, sizeof text, "%s: benchmark on CPU %d, hapsim and the raw echo on CPU %d",
                      client_ == peer_ ? "same-CPU" : "cross-CPU", client_, peer_);
        return text;
    }

  private:
    cpu_set_t saved_{};
    int client_ = -1, peer_ = -1;
    bool ok_ = false;
};

// The driver's exchanges and the raw reference's alternate in short rounds ordered A B B A (raw,
// driver, driver, raw, ...), so that both meet the same machine state and neither always goes
// first; reports each one's median round and the 10 % .. 90 % range of its rounds,
// with the CPUs both ran on, as counters and one printed line.
template <class RawRound, class DriverRound>
void CompareRounds(benchmark::State &state, const Placement &placement, const char *what,
                   const char *reference, RawRound raw, DriverRound driver) {
    using Clock = std::chrono::steady_clock;
    constexpr int kPerRound = 200, kRounds = 31;
    std::vector<double> r, l;
    for (auto _ : state) {
        auto timed = [](auto &&run, std::vector<double> &into) {
            auto t0 = Clock::now();
            run(kPerRound);
            into.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / kPerRound * 1e6);
        };
        for (int k = 0; k < kRounds; ++k) {
            const bool driverFirst = k % 4 == 1 || k % 4 == 2;
            if (driverFirst) timed(driver, l);
            timed(raw, r);
            if (!driverFirst) timed(driver, l);
        }
    }
    const double rm = Quantile(r, 0.5), lm = Quantile(l, 0.5);
    state.counters["raw_us"] = rm;
    state.counters["driver_us"] = lm;
    state.counters["ratio"] = lm / rm;
    std::printf("%s %.2f us [%.2f .. %.2f], %s %.2f us [%.2f .. %.2f], ratio %.3f "
                "(%s; median of %d rounds of %d ticks, 10%%..90%% of the rounds in brackets)\n",
                what, lm, Quantile(l, 0.1), Quantile(l, 0.9), reference, rm, Quantile(r, 0.1),
                Quantile(r, 0.9), lm / rm, placement.Describe().c_str(), kRounds, kPerRound);
}

} // namespace ptyreference
