// The call timing test and the servo timing report.
#include "haptest/timing.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "haptest/routines.h"

namespace {

// The printed milliseconds depend on this being 1000: a sum of seconds over 1000 iterations equals
// the mean milliseconds per iteration. With another count the results would need scaling.
constexpr int kIterations = 1000;
constexpr double kAppWorkSeconds = 0.007;

// Seconds on the monotonic clock; the program cannot time anything without it.
double Seconds(Program &p) {
    timespec t;
    if (clock_gettime(CLOCK_MONOTONIC, &t) != 0) {
        std::printf("Timer Error\n");
        ExitFailed(p);
    }
    // The monotonic clock has an arbitrary starting point, so only differences between two
    // readings mean anything.
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

} // namespace

int CallTimingTest(Program &p, bool drive) {
    float positions[kMaxAxes] = {}, velocities[kMaxAxes] = {};
    float forces[kMaxAxes], times[kMaxAxes];
    SetupForceArrays(forces, times);
    HAP_Handle *force = &p.effects.standard[kForce][0];
    // These two calls come before the first clock reading, so their time is in none of the totals.
    HAP_GetPos(p.connection, positions);
    HAP_PutForce(p.connection, force, forces, times);

    double driveTotal = 0, posTotal = 0, velTotal = 0, appTotal = 0, forceTotal = 0;
    for (int i = 0; i < kIterations; ++i) {
        // The test runs for at least 1000 * 7 ms = 7 s without returning to the polling loop, so
        // it has to look for a stop signal itself.
        StopIfSignalled(p);
        // t marks the start of the step being timed. Each reading that ends one step also starts
        // the next, so no time is lost between them.
        double t = Seconds(p), now;
        if (drive) {
            // Without the drive flag this step is skipped and its total stays 0.
            HAP_DriveServo(p.connection);
            now = Seconds(p);
            driveTotal += now - t;
            t = now;
        }
        HAP_GetPos(p.connection, positions);
        now = Seconds(p);
        posTotal += now - t;
        t = now;
        HAP_GetVel(p.connection, velocities);
        now = Seconds(p);
        velTotal += now - t;
        t = now;
        while (Seconds(p) - t < kAppWorkSeconds) {
        }
        // The clock is read again so that any overshoot of the spin counts as application time and
        // not as part of HAP_PutForce.
        now = Seconds(p);
        appTotal += now - t;
        t = now;
        HAP_Status *s = HAP_PutForce(p.connection, force, forces, times);
        forceTotal += Seconds(p) - t;
        if (s->iserror) {
            std::printf("Error: i = %d\n", i);
            PrintError(s);
            // The device is closed before ENTER is awaited, so its force is already zero while the
            // user reads the error.
            CloseDevice(p);
            WaitForEnter(p);
            std::exit(255);
        }
    }
    // The totals are in seconds but read as milliseconds per iteration: an appTotal of 7.0 s over
    // 1000 iterations is 7 ms each.
    std::printf("HAP_DriveServo: %lf ms\n", driveTotal);
    std::printf("HAP_GetPos: %lf ms\n", posTotal);
    std::printf("HAP_GetVel: %lf ms\n", velTotal);
    std::printf("App Time: %lf ms\n", appTotal);
    std::printf("HAP_PutForce: %lf ms\n", forceTotal);
    // The application time is left out, so this is the cost of the library calls alone.
    std::printf("Total HAP_* Time %lf ms\n", driveTotal + posTotal + velTotal + forceTotal);
    std::fflush(stdout);
    return 1;
}

// The servo thread's scheduling, as the server reports it ("SCHED_FIFO 40 2"), in words.
void PrintServoScheduling(Program &p) {
    char answer[1000] = "";
    // Holds the 31 characters the scan may store plus the terminator.
    char policy[32] = "";
    int priority = 0, cpu = -1;
    if (HAP_GetSetupData(p.connection, "ServoScheduling", answer)->iserror ||
        std::sscanf(answer, "%31s %d %d", policy, &priority, &cpu) != 3) {
        std::fprintf(stderr, "servo thread: scheduling unknown\n");
        return;
    }
    // Even this answer must carry all three fields, or the scan above already reports it as
    // unknown.
    if (std::strcmp(policy, "none") == 0) {
        std::fprintf(stderr, "servo thread: none (ticks run with the requests)\n");
        return;
    }
    // A negative number means the thread is not tied to one CPU.
    if (cpu >= 0)
        std::fprintf(stderr, "servo thread: %s priority %d, CPU %d\n", policy, priority, cpu);
    else
        std::fprintf(stderr, "servo thread: %s priority %d, any CPU\n", policy, priority);
}

void TimingReport(Program &p) {
    std::fprintf(stderr, "TIMER INFORMATION:::::\n");
    // Needs an open connection, so keys Q and X call the report before they close the device.
    if (Failed(HAP_Time(p.connection, &p.timeStats))) StartupFailed(p);
    const HAP_TimeStats &t = *p.timeStats;
    std::fprintf(stderr, "sr (servo_rate) = %f\n", t.servoRate);
    std::fprintf(stderr, "sap (servo_average_period) = %f\n", t.servoAveragePeriod);
    std::fprintf(stderr, "ssp (servo_smallest_period) = %f ", t.servoSmallestPeriod);
    // The shortest period gives the highest rate: 0.001 prints as 1000.
    std::fprintf(stderr, "1/ssp = %f\n", 1.0 / t.servoSmallestPeriod);
    std::fprintf(stderr, "slp (servo_largest_period) = %f ", t.servoLargestPeriod);
    std::fprintf(stderr, "1/slp = %f\n", 1.0 / t.servoLargestPeriod);
    std::fprintf(stderr, "srr (servo_rate_recent) = %f\n", t.servoRateRecent);
    std::fprintf(stderr, "sapr (servo_average_period_recent) = %f\n", t.servoAveragePeriodRecent);
    std::fprintf(stderr, "tst (total_servo_times) = %f\n", t.timesHit);
    // Ten ranges, each 5 ms wide: i = 3 prints 15 to 20, and the last covers 45 to 50.
    for (int i = 0; i < 10; ++i) {
        std::fprintf(stderr, "%d < num_hits < %d ms = %f ", 5 * i, 5 * i + 5, t.profile[i]);
        // Breaks the line after entry 0, then after each pair (1 and 2, up to 7 and 8), and after
        // entry 9.
        if (i % 2 == 0 || i == 9) std::fprintf(stderr, "\n");
    }
    std::fprintf(stderr, "\n");
    PrintServoScheduling(p);
}
