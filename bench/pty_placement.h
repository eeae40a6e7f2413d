// Where a pseudo-terminal benchmark runs: the benchmark on one CPU and its device peers (hapsim and
// the raw echo process, both started while the peers' pin holds) on the same CPU or on another one,
// so the driver and its raw reference always meet the same placement.
#pragma once

#include <sched.h>

#include <cstdio>
#include <string>
#include <vector>

namespace ptyplacement {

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

} // namespace ptyplacement
