// Runs the dummy device on the TIMER servo for a few seconds and prints the servo rate it measured.
// Usage: servo_rate [seconds] [driver]   (driver TIMER or THREAD; default 3 s on TIMER)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "devices/device_channel.h"
#include "devices/device_types.h"
#include "servo/pf_server.h"
#include "servo/pf_time.h"
#include "servo/server_lock.h"
#include "server/server_lifecycle.h"
#include "servo/servo_iterate.h"
#include "servo/servo_timer.h"

// Samples the tick counter and the clock before and after a sleep while the servo runs, and
// divides the differences. Setup and both samples hold the server lock; the sleep does not. Exits
// with 2 on bad arguments, 1 when setup fails.
int main(int argc, char **argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const char *driver = argc > 2 ? argv[2] : "TIMER";
    // Written as a negation so that NaN is refused too; text that is no number becomes 0 in atof
    // and also ends here.
    if (!(seconds > 0) || (std::strcmp(driver, "TIMER") != 0 && std::strcmp(driver, "THREAD") != 0)) {
        std::fprintf(stderr, "usage: servo_rate [seconds] [TIMER|THREAD]\n");
        return 2;
    }
    {
        ServerLock lock;
        PF_ALL.numAxes = 3;
        PF_ALL.numToggles = 4;
        PF_ALL.numValuators = 1;
        std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "%s", driver);
        if (!DCSelectDeviceType("Dummy") || !InitServo()) {
            std::fprintf(stderr, "servo_rate: %s\n", PF_ALL.errorText);
            return 1;
        }
    }
    std::printf("Servoing the dummy device on %s for %.1f s...\n", driver, seconds);
    uint32_t startTicks;
    double start;
    {
        ServerLock lock;
        startTicks = PF_ALL.tickCount;
        start = PF_GetTime();
    }
    PF_Sleep(seconds);
    uint32_t ticks;
    double elapsed;
    {
        ServerLock lock;
        // Unsigned subtraction stays right across one wrap of the counter: from 4294967290 to 10
        // gives 16.
        ticks = PF_ALL.tickCount - startTicks;
        // Dividing by measured time keeps a late wake-up out of the rate: 3000 ticks in 3.002 s
        // give 999.3.
        elapsed = PF_GetTime() - start;
    }
    ServoTimerStats timer = ServoTimerGetStats();
    DCClose();
    std::printf("servo rate: %.1f ticks per second (%u ticks in %.3f s", ticks / elapsed, ticks, elapsed);
    if (std::strcmp(driver, "TIMER") == 0)
        std::printf(", %llu periods missed", static_cast<unsigned long long>(timer.missed));
    std::printf(")\n");
    return 0;
}
