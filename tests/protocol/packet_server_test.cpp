// The packet server over the in-process transport, driven by raw request bytes: framing, both byte
// orders, error latching, the sample store and Terminate.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "controls/library/ve_objects.h"

#include "protocol/inprocess_transport.h"
#include "protocol/packet_layout.h"
#include "protocol/packet_server.h"
#include "protocol/transport.h"
#include "servo/client_budget.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A raw-packet peer writing its fields in host order, or reversed when `swapped`.
class RawPeer : public ::testing::Test {
  protected:
    // The server lives in this process, so the tests can look at PF_ALL and the sample store
    // directly as well as at the replies.
    void SetUp() override { ASSERT_EQ(ZDC_InProcessCreate(&client_), 1); }
    // Closing takes the address of the pointer. The check covers a creation that failed, since
    // TearDown runs even after a fatal failure in SetUp.
    void TearDown() override {
        if (client_) client_->close(&client_);
    }

    void U16(Bytes &p, uint16_t v) {
        uint8_t b[2];
        Put16(b, v, swapped_);
        p.insert(p.end(), b, b + 2);
    }
    Bytes Packet(uint8_t type, const Bytes &payload) {
        Bytes p{type};
        U16(p, static_cast<uint16_t>(payload.size() + 4));
        p.insert(p.end(), payload.begin(), payload.end());
        p.push_back(kPacketTrailer);
        return p;
    }
    Bytes Text(uint8_t type, const std::string &text) { return Packet(type, Bytes(text.begin(), text.end())); }
    Bytes Exchange(const Bytes &request) {
        EXPECT_EQ(client_->write(client_, request.data(), request.size()), static_cast<long>(request.size()));
        Bytes reply(kServerPacketMax);
        long n = client_->read(client_, reply.data(), reply.size(), 1);
        reply.resize(n > 0 ? n : 0);
        return reply;
    }
    // One poke packet: for each (element, value) one item of the object, a single value each.
    Bytes Poke(uint16_t object, std::initializer_list<std::pair<uint16_t, uint16_t>> items) {
        Bytes p{static_cast<uint8_t>(items.size())};
        for (auto [element, value] : items) {
            U16(p, object);
            U16(p, element);
            U16(p, 1);
            U16(p, value);
        }
        return Exchange(Packet(kPacketPoke, p));
    }
    Bytes Initialize() {
        Bytes payload;
        U16(payload, kByteOrderMagic);
        return Exchange(Packet(kPacketInitialize, payload));
    }
    void Setup(const std::string &line) {
        Bytes reply = Exchange(Text(kPacketSetup, line));
        ASSERT_FALSE(reply.empty());
        ASSERT_EQ(reply[0], kPacketSetup) << ErrorText(reply);
    }
    void OpenDummy() {
        for (const char *line : {"NumAxes: 3", "NumToggles: 2", "DeviceType: Dummy", "Servo: CLIENT", "Axis0: 1 -1 1 1 0 10",
                                 "DC_Initialize: 1", "PF_StartServoing: 1"})
            Setup(line);
    }
    uint16_t Instantiate(const char *code) {
        Bytes reply = Exchange(Text(kPacketInstantiate, code));
        EXPECT_EQ(reply[0], kPacketInstantiate) << ErrorText(reply);
        return Get16(reply.data() + 5, swapped_);
    }
    std::string ErrorText(const Bytes &reply) {
        if (reply.size() < 9 || reply[0] != kPacketError) return "";
        return std::string(reply.begin() + 8, reply.end() - 1);
    }
    uint16_t ErrorNumber(const Bytes &reply) { return reply[0] == kPacketError ? Get16(reply.data() + 4, swapped_) : 0; }

    Transport *client_ = nullptr;
    // Must be set before Initialize: the helpers use it both to write requests and to read
    // replies.
    int swapped_ = 0;
};

TEST_F(RawPeer, InitializeRepliesOnceWithSixBytes) {
    // Built by hand, without the helpers, to fix the exact layout: type, length 6, magic number,
    // trailer.
    Bytes request{kPacketInitialize, 0, 0, 0, 0, kPacketTrailer};
    Put16(request.data() + 1, 6, 0);
    Put16(request.data() + 3, kByteOrderMagic, 0);
    EXPECT_EQ(client_->write(client_, request.data(), 6), 6);
    uint8_t reply[16];
    EXPECT_EQ(client_->read(client_, reply, sizeof reply, 1), 6);
    EXPECT_EQ(reply[0], kPacketInitialize);
    EXPECT_EQ(Get16(reply + 3, 0), kByteOrderMagic);
    // A second read finds nothing, so the request was answered exactly once.
    EXPECT_EQ(client_->read(client_, reply, sizeof reply, 1), 0);
}

TEST_F(RawPeer, PeekOfOneItemHasTheDocumentedBytes) {
    Initialize();
    OpenDummy();
    // Three objects are made so that the index asked for is 2. With element 1 and count 3 the
    // three fields then all differ, and a mixed-up order would show in the echo.
    Instantiate("wFOR");
    Instantiate("wFOR");
    uint16_t i = Instantiate("wFOR");
    ASSERT_EQ(i, 2);
    Bytes payload{1};
    for (uint16_t v : {uint16_t(2), uint16_t(1), uint16_t(3)}) U16(payload, v);
    Bytes request = Packet(kPacketPeek, payload);
    // 3 header bytes, 1 for the number of items, 6 for the item and the trailer make 11.
    ASSERT_EQ(request.size(), 11u);
    Bytes reply = Exchange(request);
    // The reply repeats the item and adds three 4-byte floats: 3 + 1 + 6 + 12 + 1 = 23.
    ASSERT_EQ(reply.size(), 23u) << ErrorText(reply);
    EXPECT_EQ(reply[0], kPacketPeek);
    EXPECT_EQ(Get16(reply.data() + 1, 0), 23);
    EXPECT_EQ(reply[3], 1);
    // Bytes 4 to 9 are the item's object, element and count, returned unchanged ahead of the
    // values.
    EXPECT_TRUE(std::equal(request.begin() + 4, request.begin() + 10, reply.begin() + 4));
    EXPECT_EQ(reply[22], kPacketTrailer);
}

TEST_F(RawPeer, PeerOfTheOtherByteOrderConnectsAndGetsItsOrder) {
    swapped_ = 1; // the Initialize length field arrives as 06 00 or 00 06, whichever this host is not
    Bytes init = Initialize();
    ASSERT_EQ(init.size(), 6u);
    EXPECT_EQ(PF_ALL.swapBytes, 1);
    EXPECT_EQ(Get16(init.data() + 1, 1), 6);
    OpenDummy();
    uint16_t i = Instantiate("wFOR");
    // A poke item starts like a peek item, with object, element and count, and then carries the
    // values.
    Bytes poke{1};
    for (uint16_t v : {i, uint16_t(1), uint16_t(1)}) U16(poke, v);
    uint8_t f[4];
    PutFloat(f, 2.5f, 1);
    poke.insert(poke.end(), f, f + 4);
    Bytes ack = Exchange(Packet(kPacketPoke, poke));
    ASSERT_EQ(ack.size(), 4u) << ErrorText(ack);
    EXPECT_EQ(ack[0], kPacketAck);
    EXPECT_EQ(Get16(ack.data() + 1, 1), 4);
    Bytes peek{1};
    for (uint16_t v : {i, uint16_t(1), uint16_t(1)}) U16(peek, v);
    Bytes reply = Exchange(Packet(kPacketPeek, peek));
    // One float this time: 3 + 1 + 6 + 4 + 1 = 15, with the value at byte 10 after the repeated
    // item.
    ASSERT_EQ(reply.size(), 15u);
    EXPECT_EQ(GetFloat(reply.data() + 10, 1), 2.5f);
    // The length 7 is given because the text contains zero bytes. With the high byte first, as the
    // swapped peer writes on a little-endian host, they read as one item: object 99, element 0,
    // count 1. No such object was made.
    Bytes bad = Exchange(Text(kPacketPoke, std::string("\x01\x00\x63\x00\x00\x00\x01", 7)));
    EXPECT_EQ(ErrorNumber(bad), 3007); // numbers in the peer's order too
}

TEST_F(RawPeer, ErrorLatchesAndBlocksTheServo) {
    Initialize();
    OpenDummy();
    Bytes poke{1};
    for (uint16_t v : {uint16_t(0), uint16_t(0), uint16_t(1)}) U16(poke, v);
    // The value of the item, a float 0, which has the same bytes in either order.
    poke.insert(poke.end(), 4, 0);
    Bytes first = Exchange(Packet(kPacketPoke, poke));
    EXPECT_EQ(ErrorNumber(first), 3008);
    EXPECT_EQ(ErrorText(first), "Packet_Poke(invalid control)Read1Packet(Packet_Poke failed)");
    // Taken after the first error, so the last check proves that neither of the later requests
    // advanced the servo.
    uint32_t ticks = PF_ALL.tickCount;
    Bytes second = Exchange(Packet(kPacketDrive, {}));
    EXPECT_EQ(ErrorNumber(second), 3008);
    // Messages accumulate: each failing function appends its own text, while the number stays that
    // of the first error.
    EXPECT_EQ(ErrorText(second), ErrorText(first) + "Packet_Drive(ServoIterateOnce failed)"); // the tick is blocked
    Bytes third = Exchange(Packet(kPacketUnits, {9}));
    EXPECT_EQ(ErrorNumber(third), 3008); // the later warning does not replace the error
    // rfind with position 0 matches only at the start, so this checks that the earlier text is
    // kept as a prefix.
    EXPECT_EQ(ErrorText(third).rfind(ErrorText(second), 0), 0u);
    EXPECT_GT(ErrorText(third).size(), ErrorText(second).size());
    EXPECT_EQ(PF_ALL.tickCount, ticks);
}

// A warning, unlike an error, does not latch. The bad type code is reported with 3500, and the
// next Drive is acknowledged and runs the first servo tick.
TEST_F(RawPeer, WarningIsReportedOnce) {
    Initialize();
    OpenDummy();
    Bytes warned = Exchange(Text(kPacketInstantiate, "nope"));
    EXPECT_EQ(ErrorNumber(warned), 3500);
    EXPECT_EQ(ErrorText(warned), "Packet_Instantiate(Invalid Control type nope) Read1Packet(Packet_Instantiate failed)");
    Bytes next = Exchange(Packet(kPacketDrive, {}));
    EXPECT_EQ(next[0], kPacketAck);
    EXPECT_EQ(PF_ALL.tickCount, 1u);
}

// An unknown key is not an error: the reply keeps the Setup type but is a bare frame of 4 bytes
// without text.
TEST_F(RawPeer, UnknownSetupKeyGetsTheEmptyReply) {
    Initialize();
    Bytes reply = Exchange(Text(kPacketSetup, "NoSuchKey: "));
    ASSERT_EQ(reply.size(), 4u);
    EXPECT_EQ(reply[0], kPacketSetup);
    EXPECT_EQ(Get16(reply.data() + 1, 0), 4);
}

// A driver's answer to a query of its own key is the reply, framed in the peer's byte order; it
// replaces the generic parser's answer to the same key.
TEST_F(RawPeer, SetupReplyCarriesTheDriversAnswer) {
    swapped_ = 1;
    Initialize();
    // Each line has to be accepted before the queries start. DC_Initialize is not among them, so
    // the answers come from the setup lines alone.
    for (const char *line :
         {"Version 2.0", "NumPAxes 3", "NumNPAxes 1", "DeviceType ZDJStick3", "IMC0: COM1 9600 2 8 1", "DMO ON"})
        Setup(line);
    const struct {
        const char *query, *answer;
    } cases[] = {
        {"IMC0", "IMC0  COM1 9600 2 8 1"},
        {"DMO", "DMO  0"}, // the controller's state; the generic answer would be "DMO  1"
        {"Version", "Version  2.000000"}, // not a driver key: the generic answer stands
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        Bytes reply = Exchange(Text(kPacketSetup, c.query));
        const std::string answer = c.answer;
        ASSERT_EQ(reply.size(), answer.size() + kPacketFrame) << ErrorText(reply);
        EXPECT_EQ(reply[0], kPacketSetup);
        EXPECT_EQ(Get16(reply.data() + 1, 1), reply.size());
        EXPECT_EQ(std::string(reply.begin() + kPacketHeader, reply.end() - 1), answer);
        EXPECT_EQ(reply.back(), kPacketTrailer);
    }
}

// A request that needs more memory than the process may have gets an error reply and stops the
// servo; no exception leaves the server. The requests: objects of 65535 polygons each, with as many
// corners as one object may hold, declared one after another under an address-space limit.
TEST_F(RawPeer, RequestBeyondTheMemoryLimitIsAnErrorReply) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory does not fit under an address-space limit";
#else
    Initialize();
    OpenDummy();
    ClientBudgetSetLimit(SIZE_MAX); // the process's own limit is what this case meets

    long pages = 0;
    FILE *statm = std::fopen("/proc/self/statm", "r");
    ASSERT_NE(statm, nullptr);
    ASSERT_EQ(std::fscanf(statm, "%ld", &pages), 1);
    std::fclose(statm);
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(pages) * 4096 + (256u << 20);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
    Bytes reply;
    for (int made = 0; made < 2000; ++made) {
        reply = Exchange(Text(kPacketInstantiate, "wOBJ"));
        if (reply.empty() || reply[0] != kPacketInstantiate) break;
        const uint16_t object = Get16(reply.data() + 5, swapped_);
        reply = Poke(object, {{ve::kOType, ve::kPolyhedron}, {ve::kONumPolys, 65535}});
        for (uint16_t polygon = 0; polygon < 4 && !reply.empty() && reply[0] == kPacketAck; ++polygon)
            reply = Poke(object, {{ve::kOPolyIndex, polygon}, {ve::kONumPverts, 65535}});
        if (reply.empty() || reply[0] != kPacketAck) break;
    }
    setrlimit(RLIMIT_AS, &saved);
    EXPECT_EQ(ErrorNumber(reply), 3033);
    EXPECT_NE(ErrorText(reply).find("Read1Packet(out of memory)"), std::string::npos) << ErrorText(reply);
    EXPECT_EQ(ErrorNumber(Exchange(Packet(kPacketDrive, {}))), 3033) << "the servo stays stopped";
#endif
}

TEST_F(RawPeer, SampleStoreResizesDeletesAndRefusesOverruns) {
    Initialize();
    // The payload is the name's length, the name, two dimensions, the start index and then the
    // values. Each value equals its own index in the table, so a check can tell at once whether it
    // landed in the right place.
    auto load = [&](const std::string &name, uint16_t d1, uint16_t d2, uint16_t start, size_t values) {
        Bytes p;
        U16(p, static_cast<uint16_t>(name.size()));
        p.insert(p.end(), name.begin(), name.end());
        U16(p, d1);
        U16(p, d2);
        U16(p, start);
        for (size_t v = 0; v < values; ++v) {
            uint8_t f[4];
            PutFloat(f, static_cast<float>(start + v), swapped_);
            p.insert(p.end(), f, f + 4);
        }
        return Exchange(Packet(kPacketLoadSample, p));
    };
    EXPECT_EQ(load("bump", 5, 3, 0, 15)[0], kPacketAck);
    ASSERT_NE(FindSample("bump"), nullptr);
    EXPECT_EQ(FindSample("bump")->values.size(), 15u);
    // The table grows from 5 * 3 = 15 to 10 * 10 = 100 values. Only the 85 from index 15 on are
    // sent; the first 15 must survive from the earlier load.
    EXPECT_EQ(load("bump", 10, 10, 15, 85)[0], kPacketAck);
    EXPECT_EQ(FindSample("bump")->values.size(), 100u);
    EXPECT_EQ(FindSample("bump")->values[14], 14.0f); // kept through the resize
    EXPECT_EQ(FindSample("bump")->values[99], 99.0f);
    EXPECT_EQ(load("other", 2, 1, 0, 2)[0], kPacketAck);
    // Two zero dimensions delete a sample, and deleting a name that is not stored is acknowledged
    // too.
    EXPECT_EQ(load("missing", 0, 0, 0, 0)[0], kPacketAck);
    EXPECT_EQ(load("other", 0, 0, 0, 0)[0], kPacketAck); // the first of the list goes, the rest stay
    EXPECT_EQ(FindSample("other"), nullptr);
    EXPECT_NE(FindSample("bump"), nullptr);

    // The arithmetic behind the rows: 300 * 300 is 90000 values; a start of 101 lies past a table
    // of 100; and from 90 on 10 values are needed while 5 are sent.
    struct Case {
        std::string name;
        uint16_t d1, d2, start;
        size_t values;
        uint16_t number;
    } refused[] = {
        {std::string(20, 'n'), 1, 1, 0, 1, 3027}, // the name does not fit
        {"big", 300, 300, 0, 100, 3029},          // over 65535 values
        {"bump", 10, 10, 101, 0, 3030},           // start beyond the table
        {"bump", 10, 10, 90, 5, 3028},            // values promised but not carried
    };
    for (const Case &c : refused) {
        SCOPED_TRACE(c.number);
        Bytes reply = load(c.name, c.d1, c.d2, c.start, c.values);
        EXPECT_EQ(ErrorNumber(reply), c.number);
        StartComm(); // errors latch until the server restarts
        Initialize();
    }
}

TEST_F(RawPeer, BadLengthFieldIsRefused) {
    Initialize();
    // 2 is less than the 4 bytes of an empty frame, and 2001 is far more than the 4 bytes sent.
    // Either way the end of the packet cannot be found, so the connection counts as broken and the
    // server is restarted for the next round.
    for (uint16_t length : {uint16_t(2), uint16_t(2001)}) {
        Bytes request{kPacketDrive, 0, 0, kPacketTrailer};
        Put16(request.data() + 1, length, 0);
        Bytes reply = Exchange(request);
        EXPECT_EQ(ErrorNumber(reply), 3001);
        EXPECT_TRUE(CommConnectionBroken());
        StartComm();
        Initialize();
    }
    // Here the length is right and the frame is whole; only the payload is too small. This gives
    // 3004, not the framing error 3001.
    Bytes shortPoke{kPacketAddDSV, 0, 0, 1, 2, kPacketTrailer}; // too short for its fields
    Put16(shortPoke.data() + 1, 6, 0);
    EXPECT_EQ(ErrorNumber(Exchange(shortPoke)), 3004);
}

TEST_F(RawPeer, RequestInTwoPiecesIsAnsweredOnce) {
    Initialize();
    Bytes drive = Packet(kPacketDrive, {});
    // Two bytes are the type and half of the length field, so the server cannot yet know how long
    // the request is. It must keep them and stay silent until the rest arrives.
    EXPECT_EQ(client_->write(client_, drive.data(), 2), 2);
    uint8_t reply[8];
    EXPECT_EQ(client_->read(client_, reply, sizeof reply, 1), 0);
    EXPECT_EQ(client_->write(client_, drive.data() + 2, 2), 2);
    EXPECT_EQ(client_->read(client_, reply, sizeof reply, 1), 4);
    EXPECT_EQ(reply[0], kPacketAck);
}

TEST_F(RawPeer, TerminateGetsNoReplyAndLeavesNoTransport) {
    Initialize();
    OpenDummy();
    // With no reply to inspect, the effect of Terminate is checked in PF_ALL itself.
    EXPECT_TRUE(Exchange(Packet(kPacketTerminate, {})).empty());
    EXPECT_EQ(PF_ALL.serverTransport, nullptr);
    EXPECT_EQ(PF_ALL.errorRepliesOn, 0);
}

// What a peer makes the server hold stays within its memory budget: the request that would pass it
// gets its warning, checked before anything is allocated, and the server keeps serving.
TEST_F(RawPeer, RequestsBeyondTheMemoryBudgetAreRefusedAndTheServerServesOn) {
    Initialize();
    OpenDummy();
    const auto sample = [&](int k, uint16_t values) {
        const std::string name = "s" + std::to_string(k);
        Bytes p;
        U16(p, static_cast<uint16_t>(name.size()));
        p.insert(p.end(), name.begin(), name.end());
        U16(p, values);
        U16(p, 1);
        U16(p, 0);
        p.resize(p.size() + 4u * std::min<uint16_t>(values, kSampleValuesPerPacket));
        return Exchange(Packet(kPacketLoadSample, p));
    };
    Bytes reply;
    int loaded = 0;
    for (; loaded < 2000; ++loaded) {
        reply = sample(loaded, 65535);
        if (reply.empty() || reply[0] != kPacketAck) break;
    }
    EXPECT_EQ(ErrorNumber(reply), 3503);
    EXPECT_NE(ErrorText(reply).find("Packet_LoadSample(request for"), std::string::npos) << ErrorText(reply);
    EXPECT_GT(loaded, 200) << "the default budget holds hundreds of full tables";
    EXPECT_LE(ClientBudgetHeld(), kDefaultClientBudget);
    EXPECT_EQ(Exchange(Packet(kPacketDrive, {}))[0], kPacketAck) << "a warning: the server serves on";
    ASSERT_EQ(sample(0, 0)[0], kPacketAck); // removing a table gives its share back
    EXPECT_EQ(sample(loaded, 65535)[0], kPacketAck);

    // Objects of 65535 polygons, declared one after another.
    for (int k = 0; k <= loaded; ++k) ASSERT_EQ(sample(k, 0)[0], kPacketAck);
    uint16_t object = 0;
    int objects = 0;
    for (; objects < 2000; ++objects) {
        object = Instantiate("wOBJ");
        reply = Poke(object, {{ve::kOType, ve::kPolyhedron}, {ve::kONumPolys, 65535}});
        if (reply.empty() || reply[0] != kPacketAck) break;
    }
    EXPECT_EQ(ErrorNumber(reply), 3503);
    EXPECT_NE(ErrorText(reply).find("Packet_Poke(request for"), std::string::npos) << ErrorText(reply);
    EXPECT_GT(objects, 1);
    EXPECT_LT(objects, 100);
    EXPECT_LE(ClientBudgetHeld(), kDefaultClientBudget);
    EXPECT_EQ(Exchange(Packet(kPacketDrive, {}))[0], kPacketAck);
    // Fewer polygons give their memory back; removing the server's objects gives back the rest.
    ASSERT_EQ(Poke(object, {{ve::kONumPolys, 1}})[0], kPacketAck);
    EXPECT_EQ(Poke(object, {{ve::kOPolyIndex, 0}, {ve::kONumPverts, 60000}})[0], kPacketAck);
    const size_t withObject = ClientBudgetHeld();
    for (int k = 0; k <= objects; ++k) {
        Bytes remove;
        U16(remove, static_cast<uint16_t>(object - k));
        Exchange(Packet(kPacketDeInstantiate, remove));
    }
    EXPECT_GT(withObject, 120000u);
    EXPECT_EQ(ClientBudgetHeld(), 0u) << "nothing left held";
}

// Polygons of 60 000 corners loaded one after another, each corner a request of its own, while the
// servo runs on its timer: every request holds the server lock only for itself, so the servo keeps
// ticking. The bound is loose (a quarter of the nominal rate) so that a loaded machine passes; a
// starved servo managed 15 ticks a second.
TEST_F(RawPeer, ServoKeepsItsRateWhilePolygonsOfSixtyThousandCornersLoad) {
    Initialize();
    for (const char *line : {"NumAxes: 3", "DeviceType: Dummy", "Servo: TIMER", "Axis0: 1 -1 1 1 0 10",
                             "DC_Initialize: 1", "PF_StartServoing: 1"})
        Setup(line);
    const auto start = std::chrono::steady_clock::now();
    auto tickCount = [] {
        ServerLock lock; // the timer thread counts
        return PF_ALL.tickCount;
    };
    const uint32_t ticksBefore = tickCount();
    for (int o = 0; o < 4; ++o) {
        const uint16_t object = Instantiate("wOBJ");
        ASSERT_EQ(Poke(object, {{ve::kOType, ve::kPolyhedron}, {ve::kONumVerts, 60000}, {ve::kONumPolys, 4}})[0], kPacketAck);
        for (uint16_t polygon = 0; polygon < 4; ++polygon) {
            ASSERT_EQ(Poke(object, {{ve::kOPolyIndex, polygon}, {ve::kONumPverts, 60000}})[0], kPacketAck);
            for (uint16_t k = 0; k < 60000; ++k) {
                const Bytes reply = Poke(object, {{ve::kOVertNum, k}, {ve::kOVertex, k}});
                ASSERT_EQ(reply[0], kPacketAck) << ErrorText(reply);
            }
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const uint32_t ticks = tickCount() - ticksBefore;
    EXPECT_GE(ticks, static_cast<uint32_t>(ms / 4)) << ticks << " ticks in " << ms << " ms";
    EXPECT_EQ(ErrorNumber(Exchange(Packet(kPacketDrive, {}))), 0);
}

} // namespace
