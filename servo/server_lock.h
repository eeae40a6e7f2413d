// The two locks of the server and the one order they are taken in.
//
// The server lock guards the server record's shared state (axis, toggle and instance tables,
// links, samples, the error record, the device channel pointer). The device lock guards the
// device: its channel's private block and frame, and every read or write on its line.
//  - Order: the server lock before the device lock, never the other way. A debug build aborts on
//    a device-locked thread that asks for the server lock.
//  - The servo tick takes them one at a time: the device lock to read the frame, the server lock
//    to copy it in, compute and copy the forces out, the device lock again to write. A slow line
//    (a lost reply, a recovery) then holds up the servo alone, never a request.
//  - The request side takes the server lock, and the device lock inside it only where it must
//    touch the device: opening, closing or replacing the channel, a driver's configuration line,
//    a native query, a read or write of the records through the device.
//  - The channel pointer and its generation change only under both, so either lock is enough to
//    read them; a tick that let go of both checks the generation before it uses the channel again.
//  - Errors found under the device lock alone go to the thread's deferred record (see
//    server_error.h) and reach the server record under the server lock.
//  - Storage whose size a peer chooses (a polyhedron's vertex and polygon stores and its tree, a
//    sample table's block) is made in the request's staged phase (staged_work.h), which the
//    request's outermost caller runs after its locked part and before the reply: the copy it needs
//    under the lock, the allocation and build with no lock, the swap under the lock again, the old
//    storage freed with no lock.
//  - Nothing unlocks from inside a callee, with these exceptions, each a wait that must not hold up
//    the servo: waiting for the servo driver to stop (ServerUnlock in EndSI and StartSI), since its
//    last tick may be waiting for the lock; a sensor's worker ending (FTClose); a peer that takes no
//    bytes for a while (TransportWriteAll). Joining the servo thread and stopping the timer hold no
//    lock at all (checked in debug builds).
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

// Takes the device lock for the scope; nested use on the thread that holds it is free.
class DeviceLock {
  public:
    DeviceLock();
    ~DeviceLock();
    DeviceLock(const DeviceLock &) = delete;
    DeviceLock &operator=(const DeviceLock &) = delete;
};

// True while another thread waits for the server lock.
bool ServerLockWaited();

// True when this thread holds the server lock.
bool ServerLockHeld();

// The check of debug builds before waiting for a servo context to end (joining the servo thread,
// stopping the timer): the context's last tick may need either lock, so the waiting thread must
// hold neither. Aborts naming the wait otherwise; does nothing in release builds.
void CheckNoLockHeldFor(const char *wait);
