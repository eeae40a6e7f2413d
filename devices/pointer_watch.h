// The X pointer watched on a thread of its own: the servo tick reads the last state it saw and
// never waits for the X server, which may be slow, stopped or gone.
#pragma once

#include <memory>

#include "devices/x11_pointer.h"

// The last good reading: the pointer and the default screen's size.
struct PointerState {
    PointerSample sample;
    int width = 0, height = 0;
};

class PointerWatch {
  public:
    PointerWatch() = default;
    PointerWatch(const PointerWatch &) = delete;
    PointerWatch &operator=(const PointerWatch &) = delete;
    // Asks the thread to stop and leaves without waiting: a thread blocked on a stopped X server
    // ends, and closes its connection, when the server answers or the process ends.
    ~PointerWatch();

    // Connects to the display and starts the thread; a failure starts nothing.
    X11Pointer::OpenResult Open();

    // Runs in the servo tick: no allocation, no blocking. False until a reading succeeded; then
    // the last good one, however long ago.
    bool Last(PointerState *out) const;

    // Waits (bounded) for a reading that began after the call; for tests that move the pointer.
    bool WaitForFreshReading(double seconds) const;

    struct Shared; // the connection, the thread's flag and the last reading, kept by both sides

  private:
    std::shared_ptr<Shared> shared_;
};
