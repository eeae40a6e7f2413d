// The peer's memory budget: two counters, touched by the request side under the server lock (and
// by a destructor at exit), atomics so that a reader elsewhere sees whole values.
#include "servo/client_budget.h"

#include <atomic>

#include "servo/server_error.h"

namespace {
std::atomic<size_t> limit{kDefaultClientBudget};
std::atomic<size_t> held{0};
} // namespace

bool ClientBudgetReserve(size_t bytes, const char *caller) {
    const size_t now = held.load(std::memory_order_relaxed), most = limit.load(std::memory_order_relaxed);
    if (bytes > most || now > most - bytes) {
        RecordServerError(
            3503, "%s(request for %zu bytes beyond the connection's memory budget: %zu of %zu MB held)",
            caller, bytes, now >> 20, most >> 20);
        return false;
    }
    held.store(now + bytes, std::memory_order_relaxed);
    return true;
}

void ClientBudgetRelease(size_t bytes) {
    const size_t now = held.load(std::memory_order_relaxed);
    held.store(bytes < now ? now - bytes : 0, std::memory_order_relaxed);
}

void ClientBudgetReset() {
    held.store(0, std::memory_order_relaxed);
}

void ClientBudgetSetLimit(size_t bytes) {
    limit.store(bytes, std::memory_order_relaxed);
}

size_t ClientBudgetLimit() {
    return limit.load(std::memory_order_relaxed);
}

size_t ClientBudgetHeld() {
    return held.load(std::memory_order_relaxed);
}
