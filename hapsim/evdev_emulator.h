// The emulated event-interface device: an input device with absolute axes, keys and constant-force
// effects, moved by hapsim's physics. The FUSE file (evdev_fuse.cpp) hands it the file operations.
#pragma once

#include <linux/input.h>

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "hapsim/sim_device.h"

class EvdevEmulator : public SimProtocol {
  public:
    static constexpr int kMaxEffects = 16;
    static constexpr size_t kQueueEvents = 64; // per open file, as the kernel's smallest buffer

    EvdevEmulator(SimDevice &device, std::string name);

    const std::string &Name() const { return name_; }

    // No pseudo-terminal: the host reaches the device through the file.
    void Receive(const uint8_t *, size_t, double, ReplySink &) override {}
    // The physics steps once a millisecond while the file is open.
    double NextDeadline() const override;
    void Expire(double now) override;

    // File operations; negative results are -errno. fh names one open file.
    void Open(uint64_t fh);
    void Flush(uint64_t fh); // the kernel's evdev erases a file's effects when it is closed
    void Release(uint64_t fh);
    long Read(uint64_t fh, uint8_t *out, size_t size);
    long Write(uint64_t fh, const uint8_t *in, size_t size);
    // out has outSize bytes; *outLength says how many of them are the answer.
    long Ioctl(uint64_t fh, unsigned cmd, const void *in, size_t inSize, void *out, size_t outSize,
               size_t *outLength);
    bool Readable(uint64_t fh) const;
    bool Unplugged() const { return device_.faults.unplugged; }

  private:
    struct Effect {
        bool used = false;
        uint64_t owner = 0;
        uint16_t direction = 0;
        int16_t level = 0;
        bool playing = false;
    };
    struct Client {
        std::deque<input_event> queue;
        int lastEffectId = -1;
    };

    bool NoticeUnplug();
    void Report(double now);
    void Queue(uint16_t type, uint16_t code, int32_t value);
    void QueueAll(uint16_t type, uint16_t code, int32_t value);
    void EraseOwnedBy(uint64_t fh, const char *why);
    void ApplyForces();
    void RecordRow(const char *format, long a, long b);
    int AxisValue(size_t record) const;
    long Effect_(uint64_t fh, const void *in, size_t inSize);
    long Erase(uint64_t fh, int id);

    SimDevice &device_;
    std::string name_;
    std::vector<int> axisRange_;    // half range per record, native counts
    std::vector<int> reportedAxis_; // what the readers were told
    std::vector<uint8_t> reportedKeys_;
    std::array<Effect, kMaxEffects> effects_{};
    std::map<uint64_t, Client> clients_;
    int gain_ = 0xFFFF;
    int autocenter_ = 0xFFFF; // the device's own centring until the host switches it off
    double lastStep_ = 0;
    bool unplugReported_ = false;
};

// Event codes of the emulated device: record i is absolute axis i (ABS_X, ABS_Y, ...), toggle i a
// joystick button from BTN_TRIGGER on.
int EvdevEmulatedKey(size_t toggle);
