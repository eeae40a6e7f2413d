// The client interface when memory runs out: every allocation of a call sequence is made to fail
// in turn, and each call must come back with a status, never with an exception.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "client/zandrel.h"
#include "tests/support/client_fixture.h"

namespace {
// Counts allocations down while armed; the one that reaches zero fails.
std::atomic<long> allocationsLeft{-1};
} // namespace

void *operator new(std::size_t size) {
    long left = allocationsLeft.load(std::memory_order_relaxed);
    if (left > 0 && allocationsLeft.fetch_sub(1) == 1) throw std::bad_alloc();
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
// Every form of delete frees what the replaced new took from malloc.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

using namespace clientfixture;

// One application's session: open, start, read, command, trace, effects, close. Returns the
// number of calls that failed.
int Session(const std::string &deviceFile) {
    int failed = 0;
    auto check = [&failed](HAP_Status *s) {
        if (!s->iserror) return true;
        ++failed;
        EXPECT_NE(s->description[0], '\0') << "a failure without a message, number " << s->number;
        return false;
    };
    char found[4096];
    check(HAP_FindDeviceFile(deviceFile.c_str(), found, sizeof found));
    Haptic_ID *id = nullptr;
    if (!check(HAP_Open(&id, "Dummy", deviceFile.c_str()))) return failed;
    check(HAP_SendSetupLine(id, "Trace", "ON"));
    check(HAP_StartServer(id));
    float pos[3], values[3] = {0.1f, 0.2f, 0.3f}, times[3] = {-1, -1, -1};
    check(HAP_GetPos(id, pos));
    HAP_Handle force = nullptr, spring = nullptr, buffet = nullptr;
    HAP_Handle *samples = nullptr;
    check(HAP_PutForce(id, &force, values, times));
    check(FFE_Spring(id, &spring, values, values));
    check(FFE_Buffet(id, &buffet, &samples, values, 20.0f));
    HAP_MetaHandle kick = nullptr;
    check(FFE_VibroKick(id, &kick, values, 0, 1.0f));
    check(HAP_DriveServo(id));
    check(HAP_ClearTrace(id));
    HAP_Close(&id);
    EXPECT_EQ(id, nullptr);
    return failed;
}

TEST(AllocationFailure, EveryFailedAllocationEndsAsAStatus) {
    const std::string dev = WriteDeviceFile(TempDir(), "CLIENT");
    ASSERT_EQ(Session(dev), 0); // the session works with memory to spare
    int withFailures = 0;
    long k = 1;
    for (; k < 100000; ++k) {
        allocationsLeft = k;
        int failed = 0;
        try {
            failed = Session(dev);
        } catch (const std::exception &e) {
            allocationsLeft = -1;
            ADD_FAILURE() << "allocation " << k << " ended in an exception: " << e.what();
            break;
        }
        const bool reached = allocationsLeft.load() <= 0;
        allocationsLeft = -1;
        if (failed) ++withFailures;
        if (!reached) break; // the session needs fewer allocations: every one has failed once
    }
    EXPECT_GT(withFailures, 0);
    EXPECT_EQ(Session(dev), 0) << "after " << k << " sessions, memory to spare again";
}

// A trace store that cannot grow stops tracing; printing the trace says so with its own number.
TEST(AllocationFailure, TraceThatCannotGrowIsReportedWhenPrinted) {
    const std::string dir = TempDir(), dev = WriteDeviceFile(dir, "CLIENT");
    Haptic_ID *id = nullptr;
    ASSERT_EQ(HAP_Open(&id, "Dummy", dev.c_str())->iserror, 0);
    ASSERT_EQ(HAP_SendSetupLine(id, "Trace", "ON")->iserror, 0);
    unsigned char units = 0;
    allocationsLeft = 1; // the store's first hundred lines
    HAP_Status *s = HAP_GetUnits(id, &units);
    allocationsLeft = -1;
    EXPECT_EQ(s->iserror, 0);
    ASSERT_EQ(HAP_GetUnits(id, &units)->iserror, 0); // tracing is off: nothing more is stored
    s = HAP_PrintTrace(id, (dir + "/trace.txt").c_str());
    EXPECT_EQ(s->number, 12564);
    EXPECT_STREQ(s->description, "HAP_PrintTrace(Tracing stopped after 0 lines: no memory for more)");
    EXPECT_EQ(HAP_ClearTrace(id)->number, 12535); // a clear starts again, and nothing was stored
    HAP_Close(&id);
}


} // namespace
