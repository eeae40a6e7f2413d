// Exclusion between the servo tick and the packet side on shared server state (axis, toggle and
// instance tables, links, samples, the device channel). Held for one tick or one request at a time.
#pragma once

// Takes the server lock for the scope; nested use on the thread that holds it is free, so a
// request handler may run a tick (COMM and CLIENT drivers) or call other locked operations.
class ServerLock {
  public:
    ServerLock();
    ~ServerLock();
    ServerLock(const ServerLock &) = delete;
    ServerLock &operator=(const ServerLock &) = delete;
};

// Releases the server lock for the scope if this thread holds it, so the thread can wait for the
// servo to stop (a tick blocked on the lock would otherwise never end); takes it back at the end.
class ServerUnlock {
  public:
    ServerUnlock();
    ~ServerUnlock();
    ServerUnlock(const ServerUnlock &) = delete;
    ServerUnlock &operator=(const ServerUnlock &) = delete;

  private:
    int depth_;
};

// True while another thread waits for the server lock.
bool ServerLockWaited();
