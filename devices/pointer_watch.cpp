// The X pointer watched on a thread of its own, the last good reading kept in atomics.
#include "devices/pointer_watch.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>

namespace {

// One query a millisecond, as the servo asked before at its default rate.
constexpr auto kInterval = std::chrono::milliseconds(1);

uint64_t Pack(int a, int b) {
    return static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32 | static_cast<uint32_t>(b);
}
int High(uint64_t v) {
    return static_cast<int>(static_cast<uint32_t>(v >> 32));
}
int Low(uint64_t v) {
    return static_cast<int>(static_cast<uint32_t>(v));
}

} // namespace

struct PointerWatch::Shared {
    // Opened, used and closed on the watch thread only: one thread speaks to the display.
    std::unique_ptr<X11Pointer> pointer;
    std::atomic<bool> stop{false};
    // A reading goes into three words; the tick may see a position and buttons one reading apart,
    // never a half-written value.
    std::atomic<uint64_t> position{0}; // x, y
    std::atomic<uint64_t> screen{0};   // width, height
    std::atomic<uint32_t> buttons{0};  // bit 0 left, bit 1 right
    std::atomic<uint64_t> readings{0}; // good readings so far; 0: none yet
    std::atomic<uint64_t> attempts{0}; // queries finished, good or not
};

namespace {

void Watch(std::shared_ptr<PointerWatch::Shared> s, std::promise<X11Pointer::OpenResult> opened) {
    s->pointer = std::make_unique<X11Pointer>();
    const X11Pointer::OpenResult r = s->pointer->Open();
    opened.set_value(r);
    while (r == X11Pointer::kOpened && !s->stop.load(std::memory_order_acquire)) {
        PointerSample p;
        int width = 0, height = 0;
        if (s->pointer->Query(&p) && s->pointer->ScreenSize(&width, &height) && width > 0 && height > 0) {
            s->position.store(Pack(p.x, p.y), std::memory_order_relaxed);
            s->screen.store(Pack(width, height), std::memory_order_relaxed);
            s->buttons.store((p.left ? 1u : 0u) | (p.right ? 2u : 0u), std::memory_order_relaxed);
            s->readings.fetch_add(1, std::memory_order_release);
        }
        s->attempts.fetch_add(1, std::memory_order_release);
        std::this_thread::sleep_for(kInterval);
    }
    s->pointer.reset();
}

} // namespace

PointerWatch::~PointerWatch() {
    if (shared_) shared_->stop.store(true, std::memory_order_release);
}

X11Pointer::OpenResult PointerWatch::Open() {
    if (shared_) return X11Pointer::kOpened;
    auto s = std::make_shared<Shared>();
    std::promise<X11Pointer::OpenResult> opened;
    std::future<X11Pointer::OpenResult> result = opened.get_future();
    try {
        std::thread(Watch, s, std::move(opened)).detach();
    } catch (...) {
        return X11Pointer::kNoDisplay;
    }
    const X11Pointer::OpenResult r = result.get();
    if (r == X11Pointer::kOpened) shared_ = std::move(s);
    return r;
}

bool PointerWatch::Last(PointerState *out) const {
    if (!shared_ || shared_->readings.load(std::memory_order_acquire) == 0) return false;
    const uint64_t position = shared_->position.load(std::memory_order_relaxed);
    const uint64_t screen = shared_->screen.load(std::memory_order_relaxed);
    const uint32_t buttons = shared_->buttons.load(std::memory_order_relaxed);
    out->sample.x = High(position);
    out->sample.y = Low(position);
    out->width = High(screen);
    out->height = Low(screen);
    out->sample.left = (buttons & 1u) != 0;
    out->sample.right = (buttons & 2u) != 0;
    return true;
}

bool PointerWatch::WaitForFreshReading(double seconds) const {
    if (!shared_) return false;
    // The query under way may have begun before the call: two more finish after it.
    const uint64_t want = shared_->attempts.load(std::memory_order_acquire) + 2;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (shared_->attempts.load(std::memory_order_acquire) < want) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}
