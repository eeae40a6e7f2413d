// The TIMER servo at 1 kHz evaluating controls while another thread creates, pokes, peeks, links,
// starts, stops and removes them at random, each request under the server lock as the packet side does.
#include <gtest/gtest.h>

#include <random>

#include "devices/device_channel.h"
#include "servo/pf_time.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"
#include "tests/support/control_fixture.h"
#include "tests/support/server_fixture.h"

namespace {

TEST(ControlStress, RequestsWhileTimerTicks) {
    ASSERT_TRUE(OpenDummy(3, 1, 4, "TIMER"));
    {
        ServerLock lock;
        probe::RegisterProbe();
        probe::runs.reserve(1 << 20);
    }
    std::mt19937 random(11);
    auto pick = [&] { return static_cast<uint16_t>(random() % 24); };
    const double end = PF_ClockTime() + 3.0;
    int requests = 0;
    while (PF_ClockTime() < end) {
        {
            ServerLock lock;
            if (probe::runs.size() > (1 << 19)) probe::runs.clear();
            switch (random() % 8) {
            case 0:
            case 1: probe::New(); break;
            case 2: DeInstantiate(pick()); break;
            case 3: PokeItems({{pick(), probe::kGain, 3, std::vector<uint8_t>(7, 1)}}); break;
            case 4: {
                std::vector<uint8_t> p = Payload({{pick(), 0, probe::kFields, {}}});
                uint8_t reply[64];
                size_t length;
                Peek(p.data(), p.size(), 0, reply, sizeof reply, &length);
                break;
            }
            case 5: AddDSV(pick(), static_cast<uint16_t>(random() % probe::kFields), pick(), probe::kCount); break;
            case 6: AddDSV(pick(), probe::kVal2, kSourcePosition, static_cast<uint16_t>(random() % 5)); break;
            default: StartControl(pick(), static_cast<uint16_t>(random() % 2)); break;
            }
            // Invalid indices are part of the mix; their errors must not stop the servo.
            PF_ALL.errorNumber = 0;
            ClearServerError();
            ++requests;
        }
        if (random() % 4 == 0) PF_Sleep(0.001);
    }
    {
        ServerLock lock;
        EXPECT_GT(PF_ALL.tickCount, 100u);
        RemoveInstControls();
        for (const CntlInstance &inst : PF_ALL.instances) EXPECT_EQ(inst.state, 0);
    }
    EXPECT_GT(requests, 1000);
    EXPECT_EQ(DCClose(), 1);
}

} // namespace
