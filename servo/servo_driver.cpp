// StartSI and EndSI over the servo timer and the servo thread.
#include "servo/servo_driver.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sched.h>
#include <thread>

#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "servo/servo_iterate.h"
#include "servo/servo_realtime.h"
#include "servo/servo_timer.h"

namespace {

struct ServoThread {
    std::mutex control;
    std::thread thread;
    std::atomic<bool> running{false};
};

// Never destroyed, like the timer: an exit handler stops the thread first.
ServoThread &TheThread() {
    static ServoThread *t = new ServoThread;
    return *t;
}

thread_local bool onServoThread = false;

void JoinServoThread() {
    ServoThread &t = TheThread();
    if (onServoThread) return;
    std::lock_guard<std::mutex> guard(t.control);
    if (t.thread.joinable()) t.thread.join();
}

ServoSchedule AskedSchedule() { return {PF_ALL.threadPriority[0], PF_ALL.threadPriority[1]}; }

// Lets a thread waiting for the server lock in. sched_yield would not do under SCHED_FIFO: it
// yields only to real-time threads, so a waiting packet thread on the same CPU would starve.
void LetWaiterIn(bool realtime) {
    if (!realtime) {
        sched_yield();
        return;
    }
    timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
}

void StopDriversAtExit() {
    PF_ALL.servoRunning = 0;
    ServoTimerStop();
    JoinServoThread();
}

} // namespace

int TimerResolutionMs(double periodMs) {
    int resolution = static_cast<int>(std::ceil(periodMs * 0.1));
    return resolution < 1 ? 1 : resolution;
}

// Periods the timer skipped after a stall are ticks that could not run when they were due: they
// are counted where the servo counts its overruns. A new timer thread starts counting from 0.
void ServoTimerProc() {
    static thread_local uint64_t countedMissed = 0;
    const uint64_t missed = ServoTimerGetStats().missed;
    if (missed != countedMissed) {
        ServerLock lock;
        PF_ALL.overruns += static_cast<uint32_t>(missed - countedMissed);
        countedMissed = missed;
    }
    if (!ServoIterateOnce()) EndSI();
}

void HardIntLoop() {
    onServoThread = true;
    pthread_setname_np(pthread_self(), kServoThreadName);
    while (PF_ALL.servoRunning) {
        if (!ServoIterateOnce()) {
            ServerLock lock;
            RecordServerError(0, "HardIntLoop(ServoIterateOnce failed)");
            break;
        }
        // Ticks run back to back; a waiting packet side gets the server lock before the next tick.
        if (ServerLockWaited()) {
            const bool realtime = ServoScheduleCurrent().policy == SCHED_FIFO;
            while (ServerLockWaited() && PF_ALL.servoRunning) LetWaiterIn(realtime);
        }
    }
    ServoScheduleEnded();
    TheThread().running = false;
}

int StartSI() {
    ServerLock lock;
    const char *driver = PF_ALL.servoDriver;
    bool timer = std::strcmp(driver, "TIMER") == 0;
    if (!timer && std::strcmp(driver, "THREAD") != 0) {
        RecordServerError(10003, "StartSI(Can't drive the servo with %s)", driver);
        return 0;
    }
    static bool exitHandler = (std::atexit(StopDriversAtExit), true);
    (void)exitHandler;
    if (!timer) {
        // The previous servo thread must have ended before servoRunning is set again, or it would
        // carry on beside the new one.
        PF_ALL.servoRunning = 0;
        ServerUnlock unlock;
        CheckNoLockHeldFor("joining the servo thread");
        JoinServoThread();
    }
    PF_ALL.servoRunning = 1;
    if (timer) {
        double delayMs = std::trunc(PF_ALL.timerPeriod);
        bool started = false;
        if (delayMs >= 1) {
            ServerUnlock unlock; // a previous timer may still have to end
            CheckNoLockHeldFor("starting the servo timer");
            started = ServoTimerStart(delayMs * 0.001, PF_ALL.timerSpin, ServoTimerProc, AskedSchedule());
        }
        if (!started) {
            RecordServerError(10004, "StartSI(timeSetEvent failed)");
            return 0;
        }
        return 1;
    }
    ServoThread &t = TheThread();
    std::lock_guard<std::mutex> guard(t.control);
    t.running = true;
    try {
        t.thread = std::thread(HardIntLoop);
    } catch (...) {
        t.running = false;
        RecordServerError(10005, "StartSI(servo thread could not be started)");
        return 0;
    }
    ServoScheduleApply(t.thread.native_handle(), AskedSchedule());
    return 1;
}

int EndSI() {
    PF_ALL.servoRunning = 0;
    ServerUnlock unlock; // the driver's last tick may be waiting for the lock
    CheckNoLockHeldFor("stopping the servo");
    ServoTimerStop();
    JoinServoThread();
    return 1;
}

bool ServoDriverActive() { return ServoTimerRunning() || TheThread().running; }

bool StopRunningDriver() {
    if (!PF_ALL.servoRunning && !ServoDriverActive()) return true;
    return EndSI() != 0;
}
