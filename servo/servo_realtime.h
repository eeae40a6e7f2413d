// Real-time scheduling of the servo's thread from "ThreadPriority": SCHED_FIFO at a priority, a CPU
// to pin it to, memory locking on request, and what the thread really got, for reports.
#pragma once

#include <pthread.h>

#include <cstddef>

// What "ThreadPriority" asks for: priority 1-99 runs the servo under SCHED_FIFO, 0 keeps normal
// scheduling; cpu -1 leaves the thread on every CPU it may use.
struct ServoSchedule {
    int priority = 0;
    int cpu = -1;
};

// What the servo thread runs under; policy is -1 while no timer or servo thread runs.
struct ServoScheduled {
    int policy = -1;
    int priority = 0;
    int cpu = -1;
};

// Gives the thread what is asked for and returns what it got. Anything the system refuses (no
// CAP_SYS_NICE, an RLIMIT_RTPRIO below the priority, a CPU outside the allowed set) leaves the
// thread under normal scheduling on its CPUs, and standard error gets one line saying so, once per
// process. With ZANDREL_LOCK_MEMORY=1 a real-time servo also locks the process's memory.
ServoScheduled ServoScheduleApply(pthread_t thread, ServoSchedule asked);

// The servo thread has ended: reports say none runs, and memory locked for it is unlocked.
void ServoScheduleEnded();

// What the running servo thread got.
ServoScheduled ServoScheduleCurrent();

// "SCHED_FIFO", "SCHED_OTHER", ... or "none" for policy -1.
const char *ServoPolicyName(int policy);

// "SCHED_FIFO priority 40, CPU 2", "SCHED_OTHER priority 0, any CPU" or "none".
void ServoScheduleDescribe(const ServoScheduled &s, char *out, size_t capacity);

// The name servo threads carry, for ps -L, top -H and chrt -p.
constexpr const char *kServoThreadName = "hap-servo";
