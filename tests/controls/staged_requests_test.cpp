// Big requests while the TIMER servo ticks: a polyhedron's new stores and tree, and a sample table's
// new block, are made with the server lock let go and swapped in under it, so no tick waits for the
// request's work and none sees half a swap.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "controls/library/ve_objects.h"
#include "protocol/packet_layout.h"
#include "protocol/packet_server.h"
#include "servo/pf_time.h"
#include "servo/server_lock.h"
#include "servo/servo_driver.h"
#include "servo/servo_timer.h"
#include "servo/staged_work.h"
#include "tests/controls/ve_fixture.h"

namespace {

std::vector<double> stamps; // the times of the ticks; read only after the timer has stopped

void StampedTick() {
    if (stamps.size() < stamps.capacity()) stamps.push_back(PF_ClockTime());
    ServoTimerProc();
}

// One poke as the packet side serves it: the request under the lock, then its staged phase.
int Request(std::initializer_list<RequestItem> items) {
    int ok;
    {
        ServerLock lock;
        std::vector<uint8_t> p = Payload(items);
        ok = Poke(p.data(), p.size(), 0);
    }
    RunStagedWork();
    return ok;
}

// The longest gap between ticks that overlaps [from, to].
double LongestGap(double from, double to) {
    double longest = 0;
    for (size_t i = 1; i < stamps.size(); ++i)
        if (stamps[i] > from && stamps[i - 1] < to) longest = std::max(longest, stamps[i] - stamps[i - 1]);
    return longest;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class StagedRequests : public VeTest {};

TEST_F(StagedRequests, BigStoresAndTreesLeaveTheServoTicking) {
    constexpr int kCuts = 200; // a plate of 40 000 squares
    std::vector<std::array<float, 3>> verts;
    std::vector<std::vector<uint16_t>> polys;
    for (int i = 0; i <= kCuts; ++i)
        for (int j = 0; j <= kCuts; ++j) verts.push_back({float(i) / kCuts, 0, float(j) / kCuts});
    auto v = [](int i, int j) { return static_cast<uint16_t>(i * (kCuts + 1) + j); };
    for (int i = 0; i < kCuts; ++i)
        for (int j = 0; j < kCuts; ++j) polys.push_back({v(i, j), v(i, j + 1), v(i + 1, j + 1), v(i + 1, j)});
    const uint16_t o = Polyhedron(verts, polys);
    const uint16_t numPolys = Element(o, "num_polys");
    {
        const ve::ObjectState &s = *ve::ObjectOf(&At(o));
        ASSERT_FALSE(s.treeless);
        ASSERT_EQ(s.tree.Members(), polys.size());
    }

    PF_SetTimeCallback(nullptr); // the real clock for the real timer
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "TIMER");
    stamps.clear();
    stamps.reserve(1 << 16);
    ASSERT_TRUE(ServoTimerStart(0.001, PF_ALL.timerSpin, StampedTick));
    // Each round grows the object to the most polygons a count can name and back: new stores, and
    // a tree over its 40 000 described polygons each time.
    struct Span {
        double from, to;
    };
    std::vector<Span> spans;
    for (int round = 0; round < 8; ++round)
        for (uint16_t count : {uint16_t{65535}, static_cast<uint16_t>(polys.size())}) {
            PF_Sleep(0.01);
            const double from = PF_ClockTime();
            EXPECT_EQ(Request({{o, numPolys, 1, Bytes<uint16_t>({count})}}), 1);
            spans.push_back({from, PF_ClockTime()});
        }
    PF_Sleep(0.01);
    ServoTimerStop();
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "CLIENT");
    UseTestClock();

    std::vector<double> durations, gaps;
    for (const Span &s : spans) {
        durations.push_back(s.to - s.from);
        gaps.push_back(LongestGap(s.from, s.to));
    }
    const double duration = Median(durations), gap = Median(gaps);
    std::printf("request %.2f ms (median of %zu), longest tick gap during it %.2f ms (median)\n",
                duration * 1e3, spans.size(), gap * 1e3);
    EXPECT_GT(stamps.size(), 100u);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A tick waiting for the request's work would leave a gap as long as the request itself.
    EXPECT_LT(gap, duration / 2 + 0.002) << "longest gaps beside request durations";
#endif
    const ve::ObjectState &s = *ve::ObjectOf(&At(o));
    EXPECT_EQ(s.polys.size(), polys.size());
    EXPECT_FALSE(s.treeless);
    EXPECT_EQ(s.tree.Members(), polys.size());
    EXPECT_EQ(StagedJobCount(), 0u);
}

// A LoadSample request of the named table's shape from start on, with its values (at most 100),
// served as the packet server serves it.
int LoadSample(const char *name, uint16_t dim1, uint16_t dim2, uint16_t start,
               const std::vector<float> &values) {
    const uint16_t k = static_cast<uint16_t>(std::strlen(name));
    const uint16_t length = static_cast<uint16_t>(11 + k + 4 * values.size() + 1);
    int ok;
    {
        ServerLock lock;
        uint8_t *p = PF_ALL.packetIn;
        p[0] = kPacketLoadSample;
        Put16(p + 1, length, 0);
        Put16(p + 3, k, 0);
        std::memcpy(p + 5, name, k);
        Put16(p + 5 + k, dim1, 0);
        Put16(p + 7 + k, dim2, 0);
        Put16(p + 9 + k, start, 0);
        for (size_t i = 0; i < values.size(); ++i) PutFloat(p + 11 + k + 4 * i, values[i], 0);
        ok = Packet_LoadSample();
    }
    RunStagedWork();
    return ok;
}

// A player sounds the table every tick while it is reloaded in shapes that take a new block each
// time; every value the player reads is one the table held, and a reload keeps what fits.
TEST_F(StagedRequests, SampleTablesReplacedWhileTheServoPlaysThem) {
    const uint16_t player = New("SAM97");
    auto bind = [&] {
        ServerLock lock;
        std::vector<uint8_t> bytes(30, 0);
        std::memcpy(bytes.data(), "wave", 4);
        std::vector<uint8_t> p = Payload({{player, 0, 30, bytes}});
        Poke(p.data(), p.size(), 0);
    };
    ASSERT_EQ(LoadSample("wave", 65535, 1, 0, std::vector<float>(100, 0.5f)), 1);
    bind();
    PokeF(player, "period", {1});
    PokeF(player, "index", {0.0004f});
    ASSERT_EQ(StartControl(player, 1), 1);

    PF_SetTimeCallback(nullptr);
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "TIMER");
    stamps.clear();
    stamps.reserve(1 << 16);
    ASSERT_TRUE(ServoTimerStart(0.001, PF_ALL.timerSpin, StampedTick));
    const uint16_t shapes[][2] = {{65535, 1}, {255, 257}, {257, 255}, {1, 65535}};
    for (int round = 0; round < 40; ++round) {
        const auto &shape = shapes[round % 4];
        EXPECT_EQ(LoadSample("wave", shape[0], shape[1], 0, std::vector<float>(100, 0.5f)), 1);
        bind();
        PF_Sleep(0.002);
    }
    ServoTimerStop();
    std::snprintf(PF_ALL.servoDriver, sizeof PF_ALL.servoDriver, "CLIENT");
    UseTestClock();
    EXPECT_GT(stamps.size(), 40u);
    ServerLock lock;
    const SampleTable *t = FindSample("wave");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->values.size(), 65535u);
    EXPECT_EQ(t->values[99], 0.5f);
    EXPECT_EQ(t->values[100], 0.0f);
    const float result = At(player).Get<float>(Element(player, "result"));
    EXPECT_TRUE(result == 0.5f || result == 0.0f) << result;
    EXPECT_EQ(StagedJobCount(), 0u);
}

} // namespace
