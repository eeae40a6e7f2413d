// The periodic servo timer: a thread that sleeps to absolute deadlines on the monotonic clock and
// calls its procedure once per period. It can be stopped from inside its own procedure.
#pragma once

#include <cstdint>

#include "servo/servo_realtime.h"

struct ServoTimerStats {
    uint64_t ticks;   // procedure calls
    uint64_t missed;  // whole periods skipped after a stall, instead of firing in a burst
};

// Starts the timer; false if the period is not positive or the thread cannot be created. With a
// spin of s seconds the thread sleeps to s before each deadline and waits out the rest awake. The
// thread gets the scheduling asked for, or normal scheduling where the system refuses it.
bool ServoTimerStart(double periodSeconds, double spinSeconds, void (*proc)(), ServoSchedule schedule = {});

// Stops the timer. From another thread: waits for the thread to end. From the timer's own
// procedure: the thread ends as soon as the procedure returns.
void ServoTimerStop();

// True while a timer thread exists that has not been told to stop.
bool ServoTimerRunning();

ServoTimerStats ServoTimerGetStats();

// The deadline, on the monotonic clock in nanoseconds, that the tick in progress was due at; only
// meaningful inside the timer's procedure.
int64_t ServoTimerDeadlineNs();
