// Control lines (control FIFO and standard input): buttons, valuators, a hand on an axis, and the
// faults to inject. One command per line; numbers in the C locale.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hapsim/sim_device.h"

struct ControlOutcome {
    bool quit = false;
    int garbage = 0;    // bytes of line noise to send the host now
    bool fault = false; // the line injected a fault (drop, corrupt, garbage, silent, stall, reconnect)
};

// Applies one line (without its line end) at monotonic time now. An unknown or malformed line is
// logged and changes nothing.
ControlOutcome ApplyControlLine(const char *line, SimDevice &device, double now);

// Fills out with n bytes of line noise that hold neither FF nor FE, so the host can find the next
// packet or frame start again. A fixed sequence: a test sees the same noise every run.
void LineNoise(uint8_t *out, size_t n);

// Splits a byte stream into lines; a line longer than kMax is dropped whole and logged.
class ControlLines {
  public:
    static constexpr size_t kMax = 256;
    // Calls handle(line) for every complete line in bytes; returns false when one of them said quit.
    template <typename Handle> void Feed(const char *bytes, size_t count, Handle &&handle) {
        for (size_t i = 0; i < count; ++i) {
            const char c = bytes[i];
            if (c == '\n') {
                if (!overlong_) {
                    line_[size_] = '\0';
                    handle(static_cast<const char *>(line_));
                }
                size_ = 0;
                overlong_ = false;
            } else if (size_ + 1 < kMax) {
                line_[size_++] = c;
            } else {
                if (!overlong_) ReportOverlong();
                overlong_ = true;
            }
        }
    }

  private:
    void ReportOverlong();
    char line_[kMax];
    size_t size_ = 0;
    bool overlong_ = false;
};
