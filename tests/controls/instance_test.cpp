// Control instances on the probe type: slots and the next chain, poke and peek checks, DSV links,
// the per-tick evaluation, and instances that outlive their registry.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "devices/device_channel.h"
#include "servo/server_error.h"
#include "tests/support/control_fixture.h"
#include "tests/support/server_fixture.h"

namespace {

// Each test drives the server through the global PF_ALL and reads its records back directly. The
// probe type serves as the control under test: its runs log their instance index in probe::runs,
// which shows which instances a tick reached and in what order.
class Instances : public ::testing::Test {
  protected:
    // OpenDummy gets three axes, no valuators and two toggles, so index 1 is valid for an axis and
    // a toggle while record 9 does not exist. The run log is global and is emptied here, or
    // entries from an earlier test in the same process would count. If the open fails, gtest skips
    // the test body.
    void SetUp() override {
        UseTestClock();
        ASSERT_TRUE(OpenDummy(3, 0, 2));
        probe::RegisterProbe();
        probe::runs.clear();
    }
    // The table-driven tests expect number 0 for cases that succeed, so an error left from one
    // case would fail the next.
    void ResetError() {
        PF_ALL.errorNumber = 0;
        ClearServerError();
    }
    CntlInstance &At(uint16_t i) { return PF_ALL.instances[i]; }
    float Float(uint16_t i, uint16_t k) { return At(i).Get<float>(k); }
    // Checks text and number together, since two calls can share a number, and then clears both so
    // that a later check cannot pass on this error.
    void ExpectError(const char *text, uint16_t number) {
        EXPECT_STREQ(PF_ALL.errorText, text);
        EXPECT_EQ(PF_ALL.errorNumber, number);
        ResetError();
    }
};

TEST_F(Instances, SlotsAreReusedAndTheCountShrinksFromTheTop) {
    EXPECT_EQ(probe::New(), 0);
    EXPECT_EQ(probe::New(), 1);
    EXPECT_EQ(probe::New(), 2);
    // Slot 2 is still in use above the freed one, so the count stays at 3.
    ASSERT_EQ(DeInstantiate(1), 1);
    EXPECT_EQ(PF_ALL.instances.size(), 3u);
    EXPECT_EQ(probe::New(), 1); // the lowest free slot
    ASSERT_EQ(DeInstantiate(1), 1);
    ASSERT_EQ(DeInstantiate(2), 1);
    EXPECT_EQ(PF_ALL.instances.size(), 2u); // the free slot 1 keeps the count from shrinking further
    // Slot 1 is already free here. The call still succeeds and now drops the slot from the top,
    // but it does not run the type's removal again, which is why four successful calls give a
    // count of 3 below.
    ASSERT_EQ(DeInstantiate(1), 1);
    EXPECT_EQ(PF_ALL.instances.size(), 1u);
    EXPECT_EQ(probe::deinstantiated, 3);
    // The count is 1 by now, so index 1 lies outside the slots and is an error, unlike the free
    // slot inside them above.
    EXPECT_EQ(DeInstantiate(1), 0);
    ExpectError("Packet_DeInstantiate(Invalid Control 1)", 3006);
}

TEST_F(Instances, TickRunsInstancesInIndexOrder) {
    for (int i = 0; i < 3; ++i) probe::New();
    DeInstantiate(1);
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_EQ(probe::runs, (std::vector<uint16_t>{0, 2}));
    // The chain skips the free slot, yet the free slot keeps a next of its own, so a walk can pass
    // through it to the instances behind.
    EXPECT_EQ(At(0).next, 2);
    EXPECT_EQ(At(1).next, 2);
    EXPECT_EQ(probe::New(), 1);
    probe::runs.clear();
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_EQ(probe::runs, (std::vector<uint16_t>{0, 1, 2}));
    DeInstantiate(0);
    probe::runs.clear();
    ASSERT_EQ(TickAfter(0.001), 1); // slot 0 free: its next still leads to every instance
    EXPECT_EQ(probe::runs, (std::vector<uint16_t>{1, 2}));
}

TEST_F(Instances, PokeThenPeekRoundTripsEveryKind) {
    uint16_t i = probe::New();
    // Three fields from kGain take 4 + 2 + 1 = 7 bytes, but the item carries only the 4 of the
    // float.
    ASSERT_EQ(PokeItems({{i, probe::kGain, 3, Bytes<float>({1.5f})}}), 0); // values missing
    ExpectError("Packet_Poke(item runs past the end of the packet)", 3011);
    std::vector<uint8_t> values = Bytes<float>({1.5f});
    for (uint8_t b : Bytes<int16_t>({-7})) values.push_back(b);
    // 0xFE is -2 as a signed byte. Values are packed without padding, so this is the seventh byte.
    values.push_back(0xFE);
    ASSERT_EQ(PokeItems({{i, probe::kGain, 3, values}, {i, probe::kBig, 1, Bytes<double>({2.25})}}), 1);
    EXPECT_EQ(Float(i, probe::kGain), 1.5f);
    EXPECT_EQ(At(i).Get<int16_t>(probe::kCount), -7);
    EXPECT_EQ(At(i).Get<int8_t>(probe::kSmall), -2);
    // A poke marks the fields it wrote, and a field outside its items stays unmarked.
    EXPECT_TRUE(TestBit(At(i).pokeBits, probe::kSmall));
    EXPECT_FALSE(TestBit(At(i).pokeBits, probe::kVal1));

    // A peek request has the same item headers as a poke but no values after them.
    std::vector<uint8_t> request = Payload({{i, probe::kGain, 3, {}}, {i, probe::kBig, 1, {}}});
    uint8_t reply[64];
    size_t length = 0;
    ASSERT_EQ(Peek(request.data(), request.size(), 0, reply, sizeof reply, &length), 1);
    // One byte for the item count, then a 6-byte header and the values of each item: 7 bytes for
    // the first, 8 for the double. The second item's value therefore starts at 1 + 6 + 7 + 6 = 20.
    ASSERT_EQ(length, 1 + 6 + 7 + 6 + 8u);
    EXPECT_EQ(reply[0], 2);
    EXPECT_EQ(std::memcmp(reply + 1, request.data() + 1, 6), 0); // the header as sent
    EXPECT_EQ(std::memcmp(reply + 7, values.data(), 7), 0);
    double big;
    std::memcpy(&big, reply + 20, 8);
    EXPECT_EQ(big, 2.25);
}

TEST_F(Instances, SwappedPeerGetsItsOwnOrder) {
    uint16_t i = probe::New();
    // A peer of the other byte order: header fields and values arrive reversed.
    std::vector<uint8_t> request{1, 0, static_cast<uint8_t>(i), 0, probe::kGain, 0, 1};
    std::vector<uint8_t> f = Bytes<float>({3.0f});
    request.insert(request.end(), f.rbegin(), f.rend());
    ASSERT_EQ(Poke(request.data(), request.size(), 1), 1);
    EXPECT_EQ(Float(i, probe::kGain), 3.0f);
    uint8_t reply[32];
    size_t length;
    // The first 7 bytes of the poke, the count and one header, already form a complete peek
    // request. The reply adds the 4 bytes of the float, reversed again for this peer.
    ASSERT_EQ(Peek(request.data(), 7, 1, reply, sizeof reply, &length), 1);
    ASSERT_EQ(length, 11u);
    EXPECT_TRUE(std::equal(f.rbegin(), f.rend(), reply + 7));
}

TEST_F(Instances, ItemChecksAtTheirBoundaries) {
    uint16_t i = probe::New();
    // An index equal to the count and one beyond it fail different checks, hence the separate
    // numbers in the first two cases.
    const uint16_t count = static_cast<uint16_t>(PF_ALL.instances.size());
    struct Case {
        uint16_t instance, first, n;
        int ok;
        uint16_t pokeNumber, peekNumber;
    } cases[] = {
        {count, 0, 1, 0, 3008, 3013},
        {static_cast<uint16_t>(count + 1), 0, 1, 0, 3007, 3012},
        {i, probe::kFields, 0, 1, 0, 0}, // the end of the fields, nothing written
        {i, probe::kFields + 1, 0, 0, 3009, 3014},
        {i, probe::kBig, 2, 0, 3010, 3015},
        {i, 0, probe::kFields, 1, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.instance << " " << c.first << " " << c.n);
        // 64 bytes are more than any accepted case needs, so a poke here cannot fail for lack of
        // values and the numbers come from the index and range checks.
        std::vector<uint8_t> values(64, 0);
        std::vector<uint8_t> poke = Payload({{c.instance, c.first, c.n, values}});
        EXPECT_EQ(Poke(poke.data(), poke.size(), 0), c.ok);
        EXPECT_EQ(PF_ALL.errorNumber, c.pokeNumber);
        ResetError();
        std::vector<uint8_t> peek = Payload({{c.instance, c.first, c.n, {}}});
        uint8_t reply[64];
        size_t length;
        EXPECT_EQ(Peek(peek.data(), peek.size(), 0, reply, sizeof reply, &length), c.ok);
        EXPECT_EQ(PF_ALL.errorNumber, c.peekNumber);
        ResetError();
    }
    std::vector<uint8_t> peek = Payload({{i, 0, probe::kFields, {}}});
    // Gain, count, small and big alone take 15 bytes; with the 7 of item count and header that
    // makes 22, already more than 20.
    uint8_t reply[20];
    size_t length;
    EXPECT_EQ(Peek(peek.data(), peek.size(), 0, reply, sizeof reply, &length), 0); // reply would not fit
    EXPECT_EQ(PF_ALL.errorNumber, 3017);
    ResetError();
    // Four bytes hold the item count and only 3 of the 6 header bytes.
    EXPECT_EQ(Peek(peek.data(), 4, 0, reply, sizeof reply, &length), 0); // header cut short
    EXPECT_EQ(PF_ALL.errorNumber, 3016);
}

// Conversion to an integer field drops the fraction toward zero, so -2.75 gives -2, and then keeps
// the low bits: 300 - 256 = 44. NaN becomes 0.
TEST_F(Instances, LinksConvertByKind) {
    uint16_t src = probe::New(), dst = probe::New();
    struct Case {
        uint16_t sourceField, destField;
        double value;
        double expected;
    } cases[] = {
        {probe::kGain, probe::kCount, 2.75, 2}, {probe::kGain, probe::kCount, -2.75, -2},
        {probe::kGain, probe::kSmall, 300.5, 44}, // low 8 bits of 300
        {probe::kBig, probe::kVal1, 0.5, 0.5},   {probe::kBig, probe::kCount, NAN, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        if (c.sourceField == probe::kGain) At(src).Set<float>(probe::kGain, static_cast<float>(c.value));
        else At(src).Set<double>(probe::kBig, c.value);
        // Both instances are stopped and no tick runs, so the value can only arrive through the
        // direct ApplyLinks call below.
        StartControl(src, 0);
        StartControl(dst, 0);
        ASSERT_EQ(AddDSV(dst, c.destField, src, c.sourceField), 1);
        ApplyLinks(At(dst));
        double got = c.destField == probe::kCount   ? At(dst).Get<int16_t>(c.destField)
                     : c.destField == probe::kSmall ? At(dst).Get<int8_t>(c.destField)
                                                    : At(dst).Get<float>(c.destField);
        EXPECT_EQ(got, c.expected);
        // Without this, the link would still be applied in the next case whenever that case uses
        // another destination field.
        RemoveDSV(dst, c.destField);
    }
}

TEST_F(Instances, SpecialSources) {
    uint16_t i = probe::New();
    PF_ALL.axes[1].rawPos = 0.25;
    PF_ALL.toggles[1].state = 1;
    // Links apply newest first, so the oldest one here, from a record that does not exist, comes
    // last and stores the value carried from the time link before it.
    ASSERT_EQ(AddDSV(i, probe::kBig, kSourcePosition, 9), 1);
    ASSERT_EQ(AddDSV(i, probe::kVal1, kSourceTime, 1), 1);
    ASSERT_EQ(AddDSV(i, probe::kVal2, kSourcePosition, 1), 1);
    ASSERT_EQ(AddDSV(i, probe::kVal3, kSourceTogglePressed, 1), 1);
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_FLOAT_EQ(Float(i, probe::kVal1), 0.001f);
    EXPECT_FLOAT_EQ(Float(i, probe::kVal2), 0.25f);
    EXPECT_FLOAT_EQ(Float(i, probe::kVal3), 1.0f);
    EXPECT_FLOAT_EQ(static_cast<float>(At(i).Get<double>(probe::kBig)), 0.001f);
    // 0xFFF8 is 65528, which is neither an accepted special source nor the index of an instance,
    // so it is reported like any bad index.
    EXPECT_EQ(AddDSV(i, probe::kVal1, 0xFFF8, 0), 0);
    ExpectError("Packet_AddDSV(Invalid source control 65528)", 3020);
}

TEST_F(Instances, LinkChecks) {
    // The two instances take slots 0 and 1, so 5, 7 and 9 name no instance. Field offset kFields
    // is one past the last field.
    uint16_t a = probe::New(), b = probe::New();
    struct Case {
        uint16_t dest, destField, source, sourceField;
        const char *text;
        uint16_t number;
    } cases[] = {
        {5, 0, a, 0, "Packet_AddDSV(Invalid destination control 5)", 3019},
        {a, 0, 7, 0, "Packet_AddDSV(Invalid source control 7)", 3020},
        {a, probe::kFields, b, 0, "Packet_AddDSV(invalid destination field offset)", 3021},
        {a, 0, b, probe::kFields, "Packet_AddDSV(invalid source field offset)", 3022},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(AddDSV(c.dest, c.destField, c.source, c.sourceField), 0);
        ExpectError(c.text, c.number);
    }
    EXPECT_EQ(RemoveDSV(9, 0), 0);
    ExpectError("Packet_RemoveDSV(Invalid  control 9)", 3023);
    // Number 3021 is shared with the destination check of AddDSV; only the text tells the two
    // apart.
    EXPECT_EQ(RemoveDSV(a, probe::kFields + 1), 0);
    ExpectError("Packet_RemoveDSV(invalid destination field offset)", 3021);
    EXPECT_EQ(RemoveDSV(a, 0), 1); // no link there: not an error
}

TEST_F(Instances, SecondLinkReplacesAndRemovalDeletesLinks) {
    uint16_t a = probe::New(), b = probe::New(), c = probe::New();
    ASSERT_EQ(AddDSV(c, probe::kVal1, a, probe::kGain), 1);
    // A destination field holds one link at most: this one takes the place of the link from a, and
    // its kind follows the 16-bit source field.
    ASSERT_EQ(AddDSV(c, probe::kVal1, b, probe::kCount), 1);
    ASSERT_EQ(At(c).links.size(), 1u);
    EXPECT_EQ(At(c).links[0].source, b);
    EXPECT_EQ(At(c).links[0].sourceKind, 'w');
    ASSERT_EQ(AddDSV(c, probe::kVal2, a, probe::kGain), 1);
    ASSERT_EQ(DeInstantiate(a), 1);
    ASSERT_EQ(At(c).links.size(), 1u); // the link from a went with it
    probe::runs.clear();
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_EQ(probe::runs, (std::vector<uint16_t>{b, c}));
    ASSERT_EQ(RemoveDSV(c, probe::kVal1), 1);
    EXPECT_TRUE(At(c).links.empty());
}

// Instances run in index order and each probe run raises kCount by one. In tick 1 low reads 0
// before high has run, while last reads 1 after it; the lag of one tick then stays constant.
TEST_F(Instances, LinkFromHigherIndexDeliversPreviousTick) {
    uint16_t low = probe::New(), high = probe::New(), last = probe::New();
    ASSERT_EQ(AddDSV(low, probe::kVal1, high, probe::kCount), 1);
    ASSERT_EQ(AddDSV(last, probe::kVal1, high, probe::kCount), 1);
    for (int tick = 1; tick <= 3; ++tick) {
        ASSERT_EQ(TickAfter(0.001), 1);
        EXPECT_EQ(Float(low, probe::kVal1), tick - 1);
        EXPECT_EQ(Float(last, probe::kVal1), tick);
    }
}

// Each running probe adds its kGain to the force on axis 0: 1.5 + 2.0 = 3.5. The 1.5 after b is
// stopped also shows that the sum starts anew in each tick instead of carrying over.
TEST_F(Instances, ForcesAddUpAndStoppedInstancesDoNothing) {
    uint16_t a = probe::New(), b = probe::New();
    At(a).Set<float>(probe::kGain, 1.5f);
    At(b).Set<float>(probe::kGain, 2.0f);
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_DOUBLE_EQ(PF_ALL.axes[0].force[PF_ALL.cur], 3.5);
    ASSERT_EQ(StartControl(b, 0), 1);
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_DOUBLE_EQ(PF_ALL.axes[0].force[PF_ALL.cur], 1.5);
    EXPECT_EQ(StartControl(7, 1), 0);
    ExpectError("Packet_StartControl(Invalid Control 7)", 3502);
}

uint16_t NativeAnswer(DeviceChannel &, uint16_t, uint16_t) { return 2; }

TEST_F(Instances, NativeInstanceRunsButAddsNoForce) {
    uint16_t a = probe::New();
    At(a).Set<float>(probe::kGain, 4.0f);
    PF_ALL.channel->native = NativeAnswer;
    // The channel callback is installed only after the instance exists, and it is after this poke
    // that the instance carries the native flag. Its run is still called, but the gain of 4 never
    // reaches the axis.
    ASSERT_EQ(PokeItems({{a, probe::kVal1, 1, Bytes<float>({0})}}), 1);
    EXPECT_TRUE(At(a).state & kStateNative);
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_EQ(probe::runs.size(), 1u);
    EXPECT_EQ(PF_ALL.axes[0].force[PF_ALL.cur], 0);
}

uint16_t FailingRun(CntlInstance &) {
    RecordServerError(3500, "Probe(failed)");
    return 0;
}

TEST_F(Instances, EvaluationStopsAfterAnError) {
    uint16_t a = probe::New();
    probe::New();
    // Slot 0 comes first in the tick, records an error and logs nothing. An empty log therefore
    // means that the walk ended before slot 1, although the tick itself still returns 1.
    At(a).ops[kOpRun] = FailingRun;
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_TRUE(probe::runs.empty());
}

TEST_F(Instances, OutlivingTheRegistryLeavesAnInertInstance) {
    uint16_t a = probe::New(), b = probe::New();
    ASSERT_EQ(AddDSV(b, probe::kVal1, a, probe::kGain), 1);
    // The slots stay occupied after their type is gone, but poke, peek, links and start now refuse
    // them with the same errors as an invalid control.
    ASSERT_EQ(RemoveCntlTypes(), 1);
    EXPECT_EQ(PokeItems({{a, 0, 1, Bytes<float>({1})}}), 0);
    ExpectError("Packet_Poke(invalid control)", 3008);
    std::vector<uint8_t> peek = Payload({{a, 0, 1, {}}});
    uint8_t reply[16];
    size_t length;
    EXPECT_EQ(Peek(peek.data(), peek.size(), 0, reply, sizeof reply, &length), 0);
    ExpectError("Packet_Peek(invalid control)", 3013);
    EXPECT_EQ(AddDSV(a, 0, kSourceTime, 0), 0);
    ExpectError("Packet_AddDSV(Invalid destination control 0)", 3019);
    EXPECT_EQ(StartControl(a, 1), 0);
    ResetError();
    ASSERT_EQ(TickAfter(0.001), 1);
    EXPECT_TRUE(probe::runs.empty());
    EXPECT_EQ(DeInstantiate(a), 1); // removal still releases it
    EXPECT_EQ(probe::deinstantiated, 1);
    probe::RegisterProbe();
    // b was not removed and still holds slot 1, so the new instance gets slot 0.
    EXPECT_EQ(probe::New(), 0); // the freed slot serves the new registry
}

} // namespace

namespace {

// Indices 32768 and 32769 would turn negative in a signed 16-bit variable, for instance 32768 into
// -32768, and could end the walk early or be mistaken for an end mark. The run log and the removal
// count must both reach all 32770.
TEST_F(Instances, SlotsPastTheSignedRangeRunAndAreRemoved) {
    constexpr uint16_t kSlots = 32770; // two past the largest 16-bit signed index
    for (uint16_t i = 0; i < kSlots; ++i) ASSERT_EQ(probe::New(), i);
    ASSERT_EQ(TickAfter(0.001), 1);
    ASSERT_EQ(probe::runs.size(), kSlots);
    EXPECT_EQ(probe::runs[32768], 32768);
    EXPECT_EQ(probe::runs.back(), kSlots - 1);
    ASSERT_EQ(RemoveInstControls(), 1);
    EXPECT_EQ(probe::deinstantiated, kSlots);
    for (const CntlInstance &inst : PF_ALL.instances) ASSERT_EQ(inst.state, 0);
}

} // namespace
