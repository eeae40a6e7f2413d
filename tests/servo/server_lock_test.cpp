// The lock discipline's checks: debug builds abort on the server lock asked for under the device
// lock, and on a wait for the servo to stop while a lock is held; nested use stays free.
#include <gtest/gtest.h>

#include "servo/server_lock.h"

namespace {

TEST(LockOrder, NestedAndOrderedUseIsFree) {
    ServerLock outer;
    {
        DeviceLock device;
        DeviceLock again;
        ServerLock nested; // already held: nothing is taken, so the order holds
    }
    ServerUnlock unlock;
    CheckNoLockHeldFor("a test wait");
}

TEST(LockOrderDeathTest, BrokenOrderAbortsInDebugBuilds) {
#ifdef NDEBUG
    GTEST_SKIP() << "the order is checked in debug builds only";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            DeviceLock device;
            ServerLock server;
        },
        "lock order broken: the server lock asked for under the device lock");
    EXPECT_DEATH(
        {
            ServerLock server;
            CheckNoLockHeldFor("stopping the servo");
        },
        "lock order broken: stopping the servo while holding the server lock");
#endif
}

} // namespace
