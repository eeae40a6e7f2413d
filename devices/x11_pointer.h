// The X11 pointer: libX11 loaded at run time (so the library never depends on X), one connection to
// the display DISPLAY names, the pointer's position and buttons, and the default screen's size.
#pragma once

#include <atomic>

struct PointerSample {
    int x = 0, y = 0; // on the root window of the default screen, pixels
    bool left = false, right = false;
};

class X11Pointer {
  public:
    enum OpenResult { kOpened, kNoLibrary, kNoDisplay };

    X11Pointer() = default;
    X11Pointer(const X11Pointer &) = delete;
    X11Pointer &operator=(const X11Pointer &) = delete;
    ~X11Pointer(); // closes the connection

    // Loads libX11.so.6 (once per process; it stays loaded) and connects to the display.
    OpenResult Open();

    // One pointer query, a round trip to the X server. False, with *out untouched, when the pointer
    // is on another screen or the connection is gone.
    // Runs in the servo tick: no allocation; waits only for the X server's answer.
    bool Query(PointerSample *out);

    // The default screen's size in pixels, as the connection knows it (no round trip); false when lost.
    bool ScreenSize(int *width, int *height) const;

  private:
    static void ConnectionLost(void *display, void *self);

    void *display_ = nullptr;
    unsigned long root_ = 0;
    int screen_ = 0;
    // Set by libX11 when the connection breaks, on whichever thread noticed.
    std::atomic<bool> lost_{false};
};
