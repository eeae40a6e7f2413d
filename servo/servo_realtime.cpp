// SCHED_FIFO, CPU affinity and mlockall for the servo thread on Linux, with the one warning a
// refusal earns.
#include "servo/servo_realtime.h"

#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

// Asks Linux to run a given thread at a fixed real-time priority and on one CPU, and keeps a
// record of what was granted. The timer start hands its new thread to ServoScheduleApply, which
// tries the CPU pin, then SCHED_FIFO, then memory locking, and stores the outcome. The timer loop
// calls ServoScheduleEnded on its way out, which resets the record and unlocks the memory. The
// record and memoryLocked are guarded by stateMutex; the warning flag is atomic because a refusal
// is reported before that mutex is taken.
std::mutex stateMutex; // the driver's starts and stops against report readers
ServoScheduled current;
bool memoryLocked = false;
std::atomic<bool> warned{false};

// One line per process: a host serving many clients, or a program restarting its servo, would
// otherwise repeat the same advice at every start.
void WarnOnce(const ServoSchedule &asked, const char *why) {
    // exchange hands back the old value, so of two threads arriving together just one sees false
    // and prints.
    if (warned.exchange(true)) return;
    std::fprintf(stderr,
                 "zandrel: ThreadPriority %d %d refused (%s): the servo runs under normal scheduling; "
                 "see the README on granting real-time scheduling\n",
                 asked.priority, asked.cpu, why);
}

bool WantsMemoryLocked() {
    const char *v = std::getenv("ZANDREL_LOCK_MEMORY");
    return v && std::strcmp(v, "1") == 0;
}

// Takes the error number itself, because pthread calls return it instead of setting errno.
const char *Reason(int error) {
    switch (error) {
    case EPERM:
        return "not permitted: no CAP_SYS_NICE and RLIMIT_RTPRIO below the priority";
    case EINVAL:
        return "invalid priority or CPU";
    default:
        return std::strerror(error);
    }
}

} // namespace

const char *ServoPolicyName(int policy) {
    switch (policy) {
    case SCHED_FIFO:
        return "SCHED_FIFO";
    case SCHED_RR:
        return "SCHED_RR";
    case SCHED_OTHER:
        return "SCHED_OTHER";
    case SCHED_BATCH:
        return "SCHED_BATCH";
    case SCHED_IDLE:
        return "SCHED_IDLE";
    default:
        return "none";
    }
}

void ServoScheduleDescribe(const ServoScheduled &s, char *out, size_t capacity) {
    if (s.policy < 0) {
        std::snprintf(out, capacity, "none");
        return;
    }
    char where[32];
    if (s.cpu >= 0)
        std::snprintf(where, sizeof where, "CPU %d", s.cpu);
    else
        std::snprintf(where, sizeof where, "any CPU");
    std::snprintf(out, capacity, "%s priority %d, %s", ServoPolicyName(s.policy), s.priority, where);
}

ServoScheduled ServoScheduleApply(pthread_t thread, ServoSchedule asked) {
    ServoScheduled got;
    int policy = SCHED_OTHER;
    sched_param param{};
    pthread_getschedparam(thread, &policy, &param);
    // Start from what the thread has now, so a request that is refused or asks for nothing still
    // reports real values.
    got.policy = policy;
    got.priority = param.sched_priority;

    const char *refusal = nullptr;
    char text[160];
    cpu_set_t before;
    CPU_ZERO(&before);
    // Read before the pin below changes it: the undo after a refused priority needs the old mask.
    const bool haveBefore = pthread_getaffinity_np(thread, sizeof before, &before) == 0;
    if (asked.cpu >= 0) {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        // The CPU_SETSIZE test comes first so that CPU_ISSET never sees an index beyond the set.
        // Pid 0 means the mask of the calling thread.
        if (asked.cpu >= CPU_SETSIZE || sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
            !CPU_ISSET(asked.cpu, &allowed)) {
            std::snprintf(text, sizeof text, "CPU %d is outside the CPUs this process may use", asked.cpu);
            refusal = text;
        } else {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(asked.cpu, &one);
            int e = pthread_setaffinity_np(thread, sizeof one, &one);
            if (e == 0)
                got.cpu = asked.cpu;
            else {
                std::snprintf(text, sizeof text, "pinning to CPU %d: %s", asked.cpu, Reason(e));
                refusal = text;
            }
        }
    }
    const bool realtime = asked.priority != 0;
    // A refused pin skips this step, and so does priority 0, which leaves the policy as it was
    // read at the top.
    if (!refusal && realtime) {
        const int lowest = sched_get_priority_min(SCHED_FIFO), highest = sched_get_priority_max(SCHED_FIFO);
        if (asked.priority < lowest || asked.priority > highest) {
            std::snprintf(text, sizeof text, "priority %d is outside %d-%d", asked.priority, lowest, highest);
            refusal = text;
        } else {
            sched_param fifo{};
            fifo.sched_priority = asked.priority;
            int e = pthread_setschedparam(thread, SCHED_FIFO, &fifo);
            if (e == 0) {
                got.policy = SCHED_FIFO;
                got.priority = asked.priority;
            } else {
                std::snprintf(text, sizeof text, "SCHED_FIFO priority %d: %s", asked.priority, Reason(e));
                refusal = text;
            }
        }
    }
    // For example, with priority 40 and CPU 2 asked for, the pin may succeed and SCHED_FIFO fail
    // with EPERM: the old mask goes back and the result names the old policy with cpu -1.
    if (refusal && realtime) {
        // A refusal means normal scheduling on the thread's CPUs, not half of what was asked.
        if (got.cpu >= 0 && haveBefore) pthread_setaffinity_np(thread, sizeof before, &before);
        got.cpu = -1;
    }
    if (refusal) WarnOnce(asked, refusal);

    std::lock_guard<std::mutex> guard(stateMutex);
    // memoryLocked notes that the lock was taken here, so ServoScheduleEnded releases that one and
    // a second start does not ask again.
    if (got.policy == SCHED_FIFO && WantsMemoryLocked() && !memoryLocked) {
        // A page fault in the tick costs more than a period; locking is asked for, since locking
        // a large application's memory can exhaust RLIMIT_MEMLOCK and fail its later allocations.
        if (mlockall(MCL_CURRENT | MCL_FUTURE) == 0)
            memoryLocked = true;
        else {
            std::snprintf(text, sizeof text, "locking memory: %s", std::strerror(errno));
            WarnOnce(asked, text);
        }
    }
    // Stored after a refusal too, so reports then show the normal policy and not "none".
    current = got;
    return got;
}

void ServoScheduleEnded() {
    std::lock_guard<std::mutex> guard(stateMutex);
    // A default record has policy -1, which ServoScheduleDescribe prints as "none".
    current = ServoScheduled{};
    if (memoryLocked) {
        munlockall();
        memoryLocked = false;
    }
}

ServoScheduled ServoScheduleCurrent() {
    std::lock_guard<std::mutex> guard(stateMutex);
    // A copy made under the mutex, so its policy, priority and CPU come from the same update.
    return current;
}
