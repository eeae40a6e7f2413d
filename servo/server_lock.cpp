// The server lock: one mutex and a per-thread nesting depth.
#include "servo/server_lock.h"

#include <atomic>
#include <mutex>

namespace {
std::mutex serverMutex;
std::atomic<int> waiting{0}; // threads blocked in ServerLock, so a back-to-back servo can let them in
thread_local int lockDepth = 0;
} // namespace

ServerLock::ServerLock() {
    if (lockDepth++ == 0) {
        waiting.fetch_add(1, std::memory_order_relaxed);
        serverMutex.lock();
        waiting.fetch_sub(1, std::memory_order_relaxed);
    }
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
        waiting.fetch_add(1, std::memory_order_relaxed);
        serverMutex.lock();
        waiting.fetch_sub(1, std::memory_order_relaxed);
        lockDepth = depth_;
    }
}


bool ServerLockWaited() { return waiting.load(std::memory_order_relaxed) > 0; }
