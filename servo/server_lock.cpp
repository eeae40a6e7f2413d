// The server lock and the device lock: one mutex each and a per-thread nesting depth.
#include "servo/server_lock.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

// Priority inheritance: a SCHED_FIFO servo waiting for a lock lends its priority to the normal
// thread holding it, which a busy machine could otherwise keep off the CPU for many periods.
class InheritingMutex {
  public:
    InheritingMutex() {
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&m_, &a);
        pthread_mutexattr_destroy(&a);
    }
    InheritingMutex(const InheritingMutex &) = delete;
    InheritingMutex &operator=(const InheritingMutex &) = delete;
    void lock() { pthread_mutex_lock(&m_); }
    bool tryLock() { return pthread_mutex_trylock(&m_) == 0; }
    void unlock() { pthread_mutex_unlock(&m_); }

  private:
    pthread_mutex_t m_;
};

InheritingMutex serverMutex;
InheritingMutex deviceMutex;
std::atomic<int> waiting{0}; // threads blocked in ServerLock, so a back-to-back servo can let them in
thread_local int lockDepth = 0;
thread_local int deviceDepth = 0;

// The order check of debug builds: a thread holding only the device lock must not wait for the
// server lock, or it would deadlock against a request that holds the server lock and waits for it.
void CheckServerAfterDevice() {
#ifndef NDEBUG
    if (deviceDepth > 0) {
        std::fputs("zandrel: lock order broken: the server lock asked for under the device lock\n", stderr);
        std::abort();
    }
#endif
}

void TakeServer() {
    CheckServerAfterDevice();
    if (serverMutex.tryLock()) return; // free: nobody was kept waiting, and no count to keep
    waiting.fetch_add(1, std::memory_order_relaxed);
    serverMutex.lock();
    waiting.fetch_sub(1, std::memory_order_relaxed);
}
} // namespace

ServerLock::ServerLock() {
    if (lockDepth++ == 0) TakeServer();
}

ServerLock::~ServerLock() {
    if (--lockDepth == 0) serverMutex.unlock();
}

ServerUnlock::ServerUnlock() : depth_(lockDepth) {
    if (depth_ > 0) {
        lockDepth = 0;
        serverMutex.unlock();
    }
}

ServerUnlock::~ServerUnlock() {
    if (depth_ > 0) {
        TakeServer();
        lockDepth = depth_;
    }
}

DeviceLock::DeviceLock() {
    if (deviceDepth++ == 0) deviceMutex.lock();
}

DeviceLock::~DeviceLock() {
    if (--deviceDepth == 0) deviceMutex.unlock();
}

bool ServerLockWaited() { return waiting.load(std::memory_order_relaxed) > 0; }

bool ServerLockHeld() {
    return lockDepth > 0;
}

void CheckNoLockHeldFor(const char *wait) {
#ifndef NDEBUG
    if (lockDepth > 0 || deviceDepth > 0) {
        std::fprintf(stderr, "zandrel: lock order broken: %s while holding the %s lock\n", wait,
                     lockDepth > 0 ? "server" : "device");
        std::abort();
    }
#else
    (void)wait;
#endif
}
