// "ThreadPriority" on the running servo thread: the policy, priority and CPU the kernel reports for
// it, the "ServoScheduling" answer, and a refused request that leaves the servo ticking under
// normal scheduling with one warning.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_channel.h"
#include "server/config_parse.h"
#include "servo/pf_time.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"
#include "servo/servo_realtime.h"
#include "servo/servo_timer.h"
#include "tests/support/server_fixture.h"

namespace {

// The kernel's thread id of the servo thread, found by its name; 0 if none runs.
pid_t ServoThreadId() {
    DIR *d = opendir("/proc/self/task");
    if (!d) return 0;
    pid_t found = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name == kServoThreadName) found = static_cast<pid_t>(std::atoi(e->d_name));
    }
    closedir(d);
    return found;
}

std::string Query(const char *key) {
    char answer[200] = "";
    size_t length = 0;
    ServerLock lock;
    PFConfigParse(key, answer, sizeof answer - 1, &length);
    return std::string(answer, length);
}

uint32_t Ticks() {
    ServerLock lock;
    return PF_ALL.tickCount;
}

bool TicksGoOn() {
    const uint32_t before = Ticks();
    for (int i = 0; i < 2000; ++i) {
        if (Ticks() >= before + 5) return true;
        PF_Sleep(0.002);
    }
    return false;
}

// Whether this process may make a thread SCHED_FIFO at all (root, CAP_SYS_NICE or an rtprio limit).
bool RealtimeAllowed() {
    sched_param p{};
    p.sched_priority = 1;
    int policy;
    sched_param old{};
    pthread_getschedparam(pthread_self(), &policy, &old);
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) != 0) return false;
    pthread_setschedparam(pthread_self(), policy, &old);
    return true;
}

// The last CPU this process may use, so pinning is seen to move the thread.
int LastAllowedCpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) last = c;
    return last;
}

struct Case {
    const char *driver;
    int priority;
    bool pin;
};

class Scheduling : public ::testing::TestWithParam<Case> {};

TEST_P(Scheduling, ServoThreadRunsAsAsked) {
    const Case c = GetParam();
    if (c.priority > 0 && !RealtimeAllowed()) GTEST_SKIP() << "SCHED_FIFO is not permitted to this process";
    const int cpu = c.pin ? LastAllowedCpu() : -1;
    PF_ALL.threadPriority[0] = c.priority;
    PF_ALL.threadPriority[1] = cpu;
    ASSERT_TRUE(OpenDummy(2, 0, 0, c.driver));
    ASSERT_TRUE(TicksGoOn());
    const pid_t tid = ServoThreadId();
    ASSERT_GT(tid, 0);
    EXPECT_EQ(sched_getscheduler(tid), c.priority > 0 ? SCHED_FIFO : SCHED_OTHER);
    sched_param p{};
    sched_getparam(tid, &p);
    EXPECT_EQ(p.sched_priority, c.priority);
    cpu_set_t on;
    CPU_ZERO(&on);
    sched_getaffinity(tid, sizeof on, &on);
    if (c.pin) {
        EXPECT_EQ(CPU_COUNT(&on), 1);
        EXPECT_TRUE(CPU_ISSET(cpu, &on));
    }
    char expected[64];
    std::snprintf(expected, sizeof expected, "ServoScheduling  %s %d %d",
                  c.priority > 0 ? "SCHED_FIFO" : "SCHED_OTHER", c.priority, cpu);
    EXPECT_EQ(Query("ServoScheduling"), expected);
    EXPECT_EQ(Query("ThreadPriority"),
              "ThreadPriority  " + std::to_string(c.priority) + " " + std::to_string(cpu));
    ASSERT_EQ(DCClose(), 1);
    EXPECT_EQ(Query("ServoScheduling"), "ServoScheduling  none 0 -1");
}

INSTANTIATE_TEST_SUITE_P(Drivers, Scheduling,
                         ::testing::Values(Case{"TIMER", 0, false}, Case{"TIMER", 0, true},
                                           Case{"TIMER", 40, false}, Case{"TIMER", 40, true},
                                           Case{"THREAD", 30, true}),
                         [](const ::testing::TestParamInfo<Case> &i) {
                             return std::string(i.param.driver) + "_priority" +
                                    std::to_string(i.param.priority) + (i.param.pin ? "_pinned" : "_anyCpu");
                         });

double ThreadCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The priority first: a normal thread moved to the CPU the spinning thread holds would never get
// to raise its own.
void RunAs(int priority, int cpu) {
    sched_param p{};
    p.sched_priority = priority;
    pthread_setschedparam(pthread_self(), priority > 0 ? SCHED_FIFO : SCHED_OTHER, &p);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// On one CPU: a normal thread holds the server lock and needs a little CPU time to finish, a
// real-time thread of middle priority takes the CPU for a while, and a real-time servo of higher
// priority waits for the lock. The holder must inherit the servo's priority, finish and let the
// servo in while the middle thread still runs; without inheritance it would wait that thread out.
TEST(SchedulingLock, HolderOfTheServerLockInheritsTheWaitingServosPriority) {
    if (!RealtimeAllowed()) GTEST_SKIP() << "SCHED_FIFO is not permitted to this process";
    const int cpu = LastAllowedCpu();
    std::atomic<bool> held{false}, hogRunning{false}, hogDone{false}, servoIn{false};
    std::atomic<bool> servoBeforeHogEnded{false};
    std::thread holder([&] {
        RunAs(0, cpu);
        ServerLock lock;
        held = true;
        while (!hogRunning) {
        }
        const double until = ThreadCpuSeconds() + 0.005; // work that needs the CPU to finish
        while (ThreadCpuSeconds() < until) {
        }
    });
    while (!held) std::this_thread::yield();
    std::thread hog([&] {
        RunAs(10, cpu);
        hogRunning = true;
        const double end = PF_GetTime() + 0.5; // bounded: the CPU is given back whatever happens
        while (PF_GetTime() < end && !servoIn) {
        }
        hogDone = true;
    });
    while (!hogRunning) std::this_thread::yield();
    std::thread servo([&] {
        RunAs(40, cpu);
        ServerLock lock;
        servoBeforeHogEnded = !hogDone;
        servoIn = true;
    });
    servo.join();
    hog.join();
    holder.join();
    EXPECT_TRUE(servoBeforeHogEnded);
}

std::atomic<int64_t> firstTickNs{0};

int64_t MonotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void NoteFirstTick() {
    int64_t zero = 0;
    firstTickNs.compare_exchange_strong(zero, MonotonicNs());
}

// Locking the memory of a process that holds much of it takes milliseconds: the timer's first tick
// waits until the thread's schedule and the lock are in place, which the start's return marks.
TEST(SchedulingStart, FirstTickComesOnceTheScheduleIsInPlace) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory is not to be locked";
#endif
    if (!RealtimeAllowed()) GTEST_SKIP() << "SCHED_FIFO is not permitted to this process";
    std::vector<char> held(256u << 20); // zeroed, so most of its pages are still to be brought in
    setenv("ZANDREL_LOCK_MEMORY", "1", 1);
    firstTickNs = 0;
    ASSERT_TRUE(ServoTimerStart(0.001, 0, NoteFirstTick, ServoSchedule{40, -1}));
    const int64_t startedNs = MonotonicNs();
    for (int i = 0; i < 1000 && firstTickNs == 0; ++i) PF_Sleep(0.002);
    ServoTimerStop();
    unsetenv("ZANDREL_LOCK_MEMORY");
    ASSERT_NE(firstTickNs.load(), 0) << "the timer never ticked";
    EXPECT_GE(firstTickNs.load(), startedNs) << "a tick ran while the start was still locking memory";
}

// A CPU outside the allowed set: normal scheduling on the usual CPUs, one warning, and the servo
// ticks; a second start says nothing more.
TEST(SchedulingRefused, CpuOutsideTheAllowedSetWarnsOnce) {
    PF_ALL.threadPriority[0] = 40;
    PF_ALL.threadPriority[1] = CPU_SETSIZE + 3;
    testing::internal::CaptureStderr();
    for (int start = 0; start < 2; ++start) {
        ASSERT_TRUE(OpenDummy(1, 0, 0, "TIMER"));
        EXPECT_TRUE(TicksGoOn());
        const pid_t tid = ServoThreadId();
        ASSERT_GT(tid, 0);
        EXPECT_EQ(sched_getscheduler(tid), SCHED_OTHER);
        EXPECT_EQ(Query("ServoScheduling"), "ServoScheduling  SCHED_OTHER 0 -1");
        ASSERT_EQ(DCClose(), 1);
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "zandrel: ThreadPriority 40 " + std::to_string(CPU_SETSIZE + 3) + " refused (CPU " +
                        std::to_string(CPU_SETSIZE + 3) +
                        " is outside the CPUs this process may use): the servo runs under normal "
                        "scheduling; see the README on granting real-time scheduling\n");
}

// Without CAP_SYS_NICE and with RLIMIT_RTPRIO 0 (a child that gives both up): the servo still runs,
// under normal scheduling, and says why once.
TEST(SchedulingRefused, NoPermissionRunsNormallyWithOneWarning) {
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(err[1], STDERR_FILENO);
        close(err[0]);
        rlimit none{0, 0};
        if (setrlimit(RLIMIT_RTPRIO, &none) != 0) _exit(10);
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(11);
        PF_ALL.threadPriority[0] = 50;
        PF_ALL.threadPriority[1] = -1;
        for (int start = 0; start < 2; ++start) {
            if (!OpenDummy(1, 0, 0, start == 0 ? "TIMER" : "THREAD")) _exit(12);
            if (!TicksGoOn()) _exit(13);
            const pid_t tid = ServoThreadId();
            if (tid <= 0 || sched_getscheduler(tid) != SCHED_OTHER) _exit(14);
            if (Query("ServoScheduling") != "ServoScheduling  SCHED_OTHER 0 -1") _exit(15);
            if (DCClose() != 1) _exit(16);
        }
        _exit(0);
    }
    close(err[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(err[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << said;
    EXPECT_EQ(said, "zandrel: ThreadPriority 50 -1 refused (SCHED_FIFO priority 50: not permitted: no "
                    "CAP_SYS_NICE and RLIMIT_RTPRIO below the priority): the servo runs under normal "
                    "scheduling; see the README on granting real-time scheduling\n");
}

} // namespace
