// The servo timer on clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME) with minimal timer slack.
#include "servo/servo_timer.h"

#include <pthread.h>
#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * kNsPerSecond + ts.tv_nsec;
}

void SleepUntilNs(int64_t deadline) {
    timespec ts{static_cast<time_t>(deadline / kNsPerSecond), static_cast<long>(deadline % kNsPerSecond)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

struct Timer {
    std::mutex control; // serialises start and stop from outside the timer thread
    std::thread thread;
    std::atomic<bool> stop{false};
    std::atomic<bool> running{false}; // a thread exists and has not ended its loop
    std::atomic<bool> scheduled{false}; // the thread's policy, CPU and memory locking are in place
    std::atomic<uint64_t> ticks{0};
    std::atomic<uint64_t> missed{0};
};

thread_local bool onTimerThread = false;
thread_local int64_t tickDeadline = 0;

// Never destroyed: the thread must not meet a destroyed std::thread at exit. An exit handler
// stops the timer before the server record it ticks on is destroyed.
Timer &TheTimer() {
    static Timer *timer = new Timer;
    return *timer;
}

void Loop(int64_t periodNs, int64_t spinNs, void (*proc)()) {
    Timer &t = TheTimer();
    onTimerThread = true;
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0); // the default 50 us slack would be added to every wake
    pthread_setname_np(pthread_self(), kServoThreadName);
    // The first tick waits for the thread's schedule: locking the memory of a large process takes
    // milliseconds, which would otherwise fall on the first periods.
    t.scheduled.wait(false);
    int64_t deadline = NowNs() + periodNs;
    while (!t.stop.load(std::memory_order_acquire)) {
        SleepUntilNs(deadline - spinNs);
        while (spinNs > 0 && NowNs() < deadline) {
        }
        if (t.stop.load(std::memory_order_acquire)) break;
        tickDeadline = deadline;
        proc();
        t.ticks.fetch_add(1, std::memory_order_relaxed);
        deadline += periodNs;
        int64_t now = NowNs();
        if (now >= deadline) { // a stall: skip the lost periods rather than tick in a burst
            int64_t lost = (now - deadline) / periodNs + 1;
            t.missed.fetch_add(static_cast<uint64_t>(lost), std::memory_order_relaxed);
            deadline += lost * periodNs;
        }
    }
    ServoScheduleEnded();
    t.running.store(false);
}

void StopAtExit() { ServoTimerStop(); }

} // namespace

bool ServoTimerStart(double periodSeconds, double spinSeconds, void (*proc)(), ServoSchedule schedule) {
    if (!(periodSeconds > 0) || !proc) return false;
    Timer &t = TheTimer();
    std::lock_guard<std::mutex> guard(t.control);
    if (onTimerThread) return false;
    if (t.thread.joinable()) {
        t.stop.store(true);
        t.thread.join();
    }
    static bool exitHandler = (std::atexit(StopAtExit), true);
    (void)exitHandler;
    int64_t periodNs = static_cast<int64_t>(periodSeconds * 1e9);
    int64_t spinNs = spinSeconds > 0 ? static_cast<int64_t>(spinSeconds * 1e9) : 0;
    if (spinNs > periodNs) spinNs = periodNs;
    t.stop.store(false);
    t.ticks.store(0);
    t.missed.store(0);
    t.running.store(true);
    t.scheduled.store(false);
    try {
        t.thread = std::thread(Loop, periodNs, spinNs, proc);
    } catch (...) {
        t.running.store(false);
        return false;
    }
    ServoScheduleApply(t.thread.native_handle(), schedule);
    t.scheduled.store(true);
    t.scheduled.notify_one();
    return true;
}

void ServoTimerStop() {
    Timer &t = TheTimer();
    t.stop.store(true, std::memory_order_release);
    if (onTimerThread) return; // the loop ends when this tick returns; the next start or stop joins it
    std::lock_guard<std::mutex> guard(t.control);
    if (t.thread.joinable()) t.thread.join();
}

bool ServoTimerRunning() {
    Timer &t = TheTimer();
    return t.running.load() && !t.stop.load();
}

ServoTimerStats ServoTimerGetStats() {
    Timer &t = TheTimer();
    return {t.ticks.load(), t.missed.load()};
}

int64_t ServoTimerDeadlineNs() { return tickDeadline; }
