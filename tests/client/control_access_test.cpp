// The CNTR_ calls end to end: in-process ("FunCall", where single peeks and pokes reach the server's
// data directly) and over TCP on loopback against the hosting loop on a thread of its own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/zandrel.h"
#include "controls/framework/cntl_instance.h"
#include "devices/device_channel.h"
#include "servo/server_error.h"
#include "haphost/host.h"
#include "protocol/llc_socket.h"
#include "protocol/packet_layout.h"
#include "servo/pf_server.h"
#include "servo/server_lock.h"
#include "tests/support/client_fixture.h"

namespace {

using namespace clientfixture;

// Trace lines print pointers with %d, so the expected text needs the same truncation: on a 64-bit
// build the low 32 bits are what remains of the address.
int Id(const void *p) { return static_cast<int>(reinterpret_cast<uintptr_t>(p)); }

// The one live server instance of a type; the tests create at most one of each they look up.
CntlInstance *ServerInstanceOf(const char *code) {
    // A slot counts as live when its in-use bit is set and its generation equals the registry's,
    // so an instance made before a rebuild is not mistaken for a current one. The result points
    // into the server's own data: take a ServerLock first and hold it for as long as the pointer
    // is used.
    for (CntlInstance &inst : PF_ALL.instances)
        if ((inst.state & kStateInUse) && inst.generation == PF_ALL.registryGeneration && !std::strcmp(inst.code, code))
            return &inst;
    // Null means no live instance of that type. RemovedControlIsGoneAndItsHandlesEmpty relies on
    // this; the other callers dereference the result at once, so they must have made the control
    // before.
    return nullptr;
}

// Holds one opened client connection with the server started, plus the host thread when the link
// is TCP. Derived fixtures choose the link by calling Open from SetUp; TearDown undoes whatever
// part of Open succeeded.
class Connection : public ::testing::Test {
  protected:
    // The ASSERTs in here return from Open alone, but googletest skips the test body after a fatal
    // failure in SetUp and still runs TearDown. That is why TearDown must cope with a null id_ and
    // a running host.
    void Open(bool tcp) {
        tcp_ = tcp;
        const int port = tcp ? LLC_SocketFreePort() : 0;
        // In-process the COMM driver ticks with every single peek and poke; over TCP the CLIENT
        // driver keeps the host from ticking on its own.
        const std::string dev = WriteDeviceFile(TempDir(), tcp ? "CLIENT" : "COMM", port);
        // HAP_Open is handed a writable char buffer, so the path is copied out of the const string
        // and terminated by hand.
        path_.assign(dev.begin(), dev.end());
        path_.push_back('\0');
        // The port is captured by value because the thread outlives this call and its locals.
        if (tcp) host_ = std::thread([port] { HostRun(port, nullptr, true); });
        HAP_Status *s = nullptr;
        // Up to 500 tries with 10 ms between them give the host about five seconds. In-process
        // there is nothing to wait for, so the first answer ends the loop whether it is good or
        // bad.
        for (int i = 0; i < 500; ++i) { // until the host listens
            s = HAP_Open(&id_, tcp ? "DummyTcp" : "Dummy", path_.data());
            if (!s->iserror || !tcp) break;
            usleep(10000);
        }
        // Judges the last attempt: either the one that broke out of the loop or the 500th failure.
        ASSERT_EQ(s->iserror, 0) << s->description;
        s = HAP_StartServer(id_);
        ASSERT_EQ(s->iserror, 0) << s->description;
    }
    void TearDown() override {
        // A host no client ever reached still waits for one: leave it to the end of the process.
        if (!id_ && host_.joinable()) host_.detach();
        // The client closes before the join, because the host thread has to finish for join to
        // return. After a detach the thread is no longer joinable and the join is skipped. One of
        // the two must happen: destroying a joinable std::thread terminates the process.
        HAP_Close(&id_);
        if (host_.joinable()) host_.join();
    }

    // Uses EXPECT because googletest's ASSERT macros need a function returning void. A failed
    // creation is therefore recorded, and the test goes on with whatever handle was left.
    HAP_Handle Make(const char *code) {
        HAP_Handle h = nullptr;
        HAP_Status *s = CNTR_InstControl(id_, &h, code);
        EXPECT_EQ(s->iserror, 0) << s->description;
        return h;
    }
    // The ASSERT leaves this helper and not the calling test, so the steps after a failed Ok still
    // run. Loops and later calls in the tests must not depend on it to stop them.
    static void Ok(HAP_Status *s) { ASSERT_EQ(s->iserror, 0) << s->description; }
    // Compares the whole text, trailing blank included. The " :From ..." parts record the chain of
    // calls the error passed through, so a changed call path shows up here even when the number
    // stays the same.
    static void Fails(HAP_Status *s, int32_t number, const std::string &description) {
        EXPECT_EQ(s->iserror, 1);
        EXPECT_EQ(s->number, number);
        EXPECT_EQ(s->description, description);
    }
    // Rebuilds the server's registry: every instance made so far is freed on the server.
    void RebuildRegistry() { Ok(HAP_SendSetupLine(id_, "DC_Initialize", "1")); }

    // Read by the tests whose expected errors or steps differ between the two links.
    bool tcp_ = false;
    std::vector<char> path_;
    std::thread host_;
    // Stays null until HAP_Open succeeds, which is how TearDown tells that no client reached the
    // host.
    Haptic_ID *id_ = nullptr;
};

// The checks that hold on both kinds of connection.
class ControlAccess : public Connection, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override { Open(GetParam()); }
};

// For checks bound to the direct path, such as stale handles, kept server errors and the device's
// native hook. They also reach into PF_ALL, which lives in the same process here.
class ControlAccessInProcess : public Connection {
  protected:
    void SetUp() override { Open(false); }
};

// A bare group name covers all its elements, and a trailing digit picks one, counted from 1:
// desPosition is 12 bytes for three floats, while desPosition2 is the 4 bytes of desired[1], -0.5.
TEST_P(ControlAccess, PeekCoversTheGroupOrOneElement) {
    HAP_Handle pos = Make("wPOS");
    const float desired[3] = {0.25f, -0.5f, 0.75f};
    Ok(CNTR_Poke(id_, pos, "desPosition", desired));
    const struct {
        const char *name;
        uint16_t bytes;
        float first; // the first value read; NaN for a non-float field
    } cases[] = {
        {"Position", 12, 0.0f},       {"Position2", 4, 0.0f},     {"desPosition", 12, 0.25f},
        {"desPosition2", 4, -0.5f},   {"desPosition3", 4, 0.75f}, {"active", 2, NAN},
    };
    for (const auto &c : cases) {
        float values[8] = {};
        uint16_t length = 0;
        Ok(CNTR_Peek(id_, pos, c.name, &length, values));
        EXPECT_EQ(length, c.bytes) << c.name;
        // NaN compares unequal to everything, itself included, so it can mark "do not compare"
        // without colliding with a real expected value, and it has to be tested with isnan.
        if (!std::isnan(c.first)) {
            EXPECT_EQ(values[0], c.first) << c.name;
        }
    }
    float all[3] = {};
    uint16_t length = 0;
    Ok(CNTR_Peek(id_, pos, "desPosition", &length, all));
    EXPECT_EQ(std::vector<float>(all, all + 3), std::vector<float>(desired, desired + 3));
    // The same name again, then the caller's buffer rewritten to another name: the lookup goes by
    // what the text says, not by where it lies.
    char name[] = "desPosition2";
    // The first two passes read desPosition2 and expect -0.5. On the third, index 11, the last
    // character, turns from '2' to '3', and the same buffer must now yield desired[2], 0.75. A
    // lookup remembering just the pointer would return -0.5 again.
    for (const float expected : {-0.5f, -0.5f, 0.75f}) {
        if (expected == 0.75f) name[11] = '3';
        float value = 0;
        Ok(CNTR_Peek(id_, pos, name, &length, &value));
        EXPECT_EQ(value, expected) << name;
    }
}

TEST_P(ControlAccess, UnknownNamesFailWithoutAnExchange) {
    HAP_Handle pos = Make("wPOS");
    // A batch awaits its reply: a call that tried to exchange now would fail with 12503 instead.
    Ok(CNTR_PeekAdd(id_, pos, "Position"));
    // From here to the PeekGet below the batch is sent but not taken, which is the state that
    // would expose an attempted exchange.
    Ok(CNTR_PeekSend(id_));
    float v[4] = {};
    uint16_t length = 0;
    // The name is checked before the state of the batch: an add with a known name at this point
    // would get 12545, as BatchHandsItemsOutInTheOrderAdded shows.
    Fails(CNTR_PeekAdd(id_, pos, "Position4"), 12514,
          "ZDC_PeekAdd(Param name 'Position4' not found) :From CNTR_PeekAdd ");
    Fails(CNTR_PokeAdd(id_, pos, "Position4", v), 12519,
          "ZDC_PokeAdd(Param name 'Position4' not found) :From CNTR_PokeAdd ");
    // Over TCP the single calls go through the batch's add step, so they carry its numbers and
    // texts with their own name appended. In-process they look the name up themselves and report
    // 12517 and 12528.
    if (tcp_) {
        Fails(CNTR_Peek(id_, pos, "Position4", &length, v), 12514,
              "ZDC_PeekAdd(Param name 'Position4' not found) :from ZDC_Peek :From CNTR_Peek ");
        Fails(CNTR_Poke(id_, pos, "Position4", v), 12519,
              "ZDC_PokeAdd(Param name 'Position4' not found) from ZDC_Poke :From CNTR_Poke ");
    } else {
        Fails(CNTR_Peek(id_, pos, "Position4", &length, v), 12517,
              "ZDC_Peek(Invalid param name 'Position4') :From CNTR_Peek ");
        Fails(CNTR_Poke(id_, pos, "Position4", v), 12528,
              "ZDC_Poke(Invalid param name 'Position4') :From CNTR_Poke ");
    }
    int16_t received = 0;
    // The batch sent before all the failures still delivers its one 12-byte value, so none of them
    // disturbed it.
    Ok(CNTR_PeekGet(id_, v, &length, 1, &received));
    EXPECT_EQ(received, 1);
    EXPECT_EQ(length, 12);
}

// The fields are added out of their natural order and differ in size, so a value handed out in the
// wrong place shows in its length: 4, 12, then 2 bytes.
TEST_P(ControlAccess, BatchHandsItemsOutInTheOrderAdded) {
    HAP_Handle pos = Make("wPOS");
    const float desired[3] = {1, 2, 3};
    Ok(CNTR_Poke(id_, pos, "desPosition", desired));
    for (const char *name : {"desPosition2", "desPosition", "active"}) Ok(CNTR_PeekAdd(id_, pos, name));
    Ok(CNTR_PeekSend(id_));
    // Until its last value is taken, a sent batch takes no more items and is not sent again.
    const char *busy = "(Peek batch sent, its values not all taken)";
    Fails(CNTR_PeekAdd(id_, pos, "active"), 12545, std::string("ZDC_PeekAdd") + busy + " :From CNTR_PeekAdd ");
    const struct {
        uint16_t bytes;
        float first;
    } expected[] = {{4, 2.0f}, {12, 1.0f}, {2, NAN}};
    for (const auto &e : expected) {
        float v[3] = {};
        uint16_t length = 0;
        int16_t received = 0;
        Ok(CNTR_PeekGet(id_, v, &length, 1, &received));
        EXPECT_EQ(received, 1);
        EXPECT_EQ(length, e.bytes);
        if (!std::isnan(e.first)) {
            EXPECT_EQ(v[0], e.first);
        }
        // True for the first element alone, so the second send is tried while two of the three
        // values are still waiting. The remaining passes then show that the refusal lost nothing.
        if (&e == expected) {
            Fails(CNTR_PeekSend(id_), 12545, std::string("ZDC_PeekSend") + busy + " :From CNTR_PeekSend ");
        }
    }
    float v[3];
    // Both outputs start at 99, so the zeros checked below must have been written by the call.
    uint16_t length = 99;
    int16_t received = 99;
    Ok(CNTR_PeekGet(id_, v, &length, 1, &received)); // nothing awaited any more
    EXPECT_EQ(length, 0);
    EXPECT_EQ(received, 0);
    // A batch sent empty hands out nothing, and leaves the connection free for the next request.
    Ok(CNTR_PeekSend(id_));
    Ok(CNTR_PeekGet(id_, v, &length, 1, &received));
    EXPECT_EQ(length, 0);
    EXPECT_EQ(received, 0);
    // An ordinary exchange right after the empty batch would be refused if the connection still
    // counted a reply as outstanding.
    Ok(CNTR_Peek(id_, pos, "Position", &length, v));
    EXPECT_EQ(length, 12);
}

// A queued but unsent batch must neither supply the single peek's answer nor lose its item to it.
// The lengths tell them apart: 4 bytes for desPosition2, 2 for the queued "active".
TEST_P(ControlAccess, SinglePeekReturnsItsOwnFieldWithItemsQueued) {
    HAP_Handle pos = Make("wPOS");
    const float desired[3] = {1, 2, 3};
    Ok(CNTR_Poke(id_, pos, "desPosition", desired));
    Ok(CNTR_PeekAdd(id_, pos, "active"));
    float v[3] = {};
    uint16_t length = 0;
    Ok(CNTR_Peek(id_, pos, "desPosition2", &length, v));
    EXPECT_EQ(length, 4);
    EXPECT_EQ(v[0], 2.0f);
    // Over TCP the single peek's exchange has already carried the queued item along, so its value
    // is waiting and no send is needed.
    if (!tcp_) Ok(CNTR_PeekSend(id_)); // in-process the single peek left the batch unsent
    int16_t received = 0;
    Ok(CNTR_PeekGet(id_, v, &length, 1, &received));
    EXPECT_EQ(received, 1);
    EXPECT_EQ(length, 2); // the queued item, handed out afterwards
    // The queue is now empty: the single peek's own field must not be handed out a second time.
    Ok(CNTR_PeekGet(id_, v, &length, 1, &received));
    EXPECT_EQ(received, 0);
}

// Tries the single peek at two moments: before any of the reply is taken, and again with one value
// left. Over TCP both are refused, since a new exchange would overwrite the reply the batch still
// needs.
TEST_P(ControlAccess, SinglePeekWhileTheBatchAwaitsItsReaderIsRefusedAsPending) {
    HAP_Handle pos = Make("wPOS");
    const float desired[3] = {1, 2, 3};
    Ok(CNTR_Poke(id_, pos, "desPosition", desired));
    Ok(CNTR_PeekAdd(id_, pos, "desPosition"));
    Ok(CNTR_PeekAdd(id_, pos, "active"));
    Ok(CNTR_PeekSend(id_));
    float v[3] = {};
    uint16_t length = 0;
    int16_t received = 0;
    for (int taken = 0; taken < 2; ++taken) {
        SCOPED_TRACE(taken ? "reply taken, one value left" : "reply not taken");
        HAP_Status *s = CNTR_Peek(id_, pos, "desPosition2", &length, v);
        if (tcp_) {
            Fails(s, 12503, "ZDC_SendPacket(Packets already pending) :from ZDC_Peek :From CNTR_Peek ");
        } else {
            Ok(s); // in-process the single peek reads the server directly and leaves the batch alone
        }
        // Taking the 12-byte item moves the test into its second round; the 2-byte item is left
        // for the check after the loop.
        if (!taken) { // the refused peek changed nothing: the batch's values come in their order
            Ok(CNTR_PeekGet(id_, v, &length, 1, &received));
            EXPECT_EQ(received, 1);
            EXPECT_EQ(length, 12);
            EXPECT_EQ(v[0], 1.0f);
        }
    }
    Ok(CNTR_PeekGet(id_, v, &length, 1, &received));
    EXPECT_EQ(received, 1);
    EXPECT_EQ(length, 2);
}

// Unlike a single peek, a start request is accepted while batch values are left, and its reply
// lands in the buffer those values would come from. The next PeekGet has to notice this instead of
// handing out foreign bytes.
TEST_P(ControlAccess, ReplyTakenOverTheBatchValuesIsRefused) {
    HAP_Handle pos = Make("wPOS");
    Ok(CNTR_PeekAdd(id_, pos, "Position"));
    Ok(CNTR_PeekAdd(id_, pos, "Position2"));
    Ok(CNTR_PeekSend(id_));
    float v[3];
    uint16_t length = 0;
    int16_t received = 0;
    Ok(CNTR_PeekGet(id_, v, &length, 1, &received));
    Ok(CNTR_StartControl(id_, pos)); // its acknowledgement replaces the peek reply in the receive buffer
    // Items count from 0 here: Position was item 0 and has been taken, so the mismatch is found at
    // item 1, Position2.
    Fails(CNTR_PeekGet(id_, v, &length, 1, &received), 12543,
          "ZDC_PeekGet(Malformed reply: item 1 does not match the batch) :From ZDC_PeekGet  :From CNTR_PeekGet ");
    // The length was 12 after the first PeekGet, so the failing call must have reset it.
    EXPECT_EQ(length, 0);
    Ok(CNTR_Peek(id_, pos, "Position", &length, v)); // the batch was dropped, the connection works
    EXPECT_EQ(length, 12);
}

TEST_P(ControlAccess, FailedPokeSendKeepsItsBatch) {
    // Made before the rebuild, so its server instance is freed while the client still holds the
    // handle. That gives a poke the server refuses next to a live one it accepts.
    HAP_Handle stale = Make("wPOS");
    RebuildRegistry();
    HAP_Handle live = Make("wPOS");
    const float one[3] = {1, 2, 3}, seven = 7;
    // The request the server last received.
    auto lastRequest = [] {
        // Returns a copy made under the lock, so two requests can be compared after the server has
        // moved on. The size comes from the request's own length field at byte 1.
        ServerLock lock;
        return std::vector<uint8_t>(PF_ALL.packetIn, PF_ALL.packetIn + Get16(PF_ALL.packetIn + 1, 0));
    };
    Ok(CNTR_PokeAdd(id_, live, "desPosition", one));
    Ok(CNTR_PokeSend(id_));
    // An empty batch still goes out as a request, so the server's input buffer is overwritten and
    // byte 3, the item count, reads 0.
    Ok(CNTR_PokeSend(id_)); // a successful send empties the batch
    EXPECT_EQ(lastRequest()[3], 0);

    Ok(CNTR_PokeAdd(id_, live, "desPosition", one));
    Ok(CNTR_PokeAdd(id_, stale, "desPosition1", &seven));
    HAP_Status *s = CNTR_PokeSend(id_);
    EXPECT_EQ(s->iserror, 1);
    EXPECT_EQ(s->number, 3008) << s->description;
    // Searches for the client's suffix because the server's own message stands in front of it.
    EXPECT_NE(std::string(s->description).find(" :From ZDC_PokeSend  :From CNTR_PokeSend "), std::string::npos)
        << s->description;
    // Byte 3 shows both items travelled together. The second send below must repeat this request
    // byte for byte, which proves the batch was kept whole, the good item included.
    const std::vector<uint8_t> first = lastRequest();
    EXPECT_EQ(first[0], 6);
    EXPECT_EQ(first[3], 2);
    EXPECT_EQ(CNTR_PokeSend(id_)->iserror, 1);
    EXPECT_EQ(lastRequest(), first);
}

// Checks a link as the server stores it: destination field, source code and source field. Without
// a source handle the name itself selects a reserved code and its digit the field, so POSITION2
// gives 0xFFF1 with field 2; TIME and ELAPSED share 0xFFF0 and differ in the field.
TEST_P(ControlAccess, AddDsvSendsSourceCodesAndSelectors) {
    HAP_Handle force = Make("wFOR"), pos = Make("wPOS");
    // Copies the links under the lock, so the checks can read them after it is released.
    auto links = [] {
        ServerLock lock;
        return ServerInstanceOf("wFOR")->links;
    };
    // Taken from the server's own tables, so the expected values follow the field layout instead
    // of repeating its numbers. For a control as source, the code is that instance's index and the
    // field its element number.
    uint16_t destField, posIndex, posField;
    {
        ServerLock lock;
        destField = static_cast<uint16_t>(FindElement(*ServerInstanceOf("wFOR"), "desForce2"));
        posIndex = ServerInstanceOf("wPOS")->selfIndex;
        posField = static_cast<uint16_t>(FindElement(*ServerInstanceOf("wPOS"), "Position2"));
    }
    const struct {
        HAP_Handle source;
        const char *name;
        uint32_t code;
        uint16_t field;
    } cases[] = {
        {nullptr, "POSITION2", 0xFFF1, 2}, {nullptr, "FORCE1", 0xFFF4, 1},         {nullptr, "TIME", 0xFFF0, 0},
        {nullptr, "ELAPSED", 0xFFF0, 1},   {nullptr, "TOGGLE_RELEASE3", 0xFFF7, 3}, {pos, "Position2", posIndex, posField},
    };
    for (const auto &c : cases) {
        Ok(CNTR_PokeAddDSV(id_, force, "desForce2", c.source, c.name));
        std::vector<DSV> l = links();
        // Must be an ASSERT: the lines below index l[0], which would be undefined on an empty
        // vector.
        ASSERT_EQ(l.size(), 1u) << c.name; // a new link on the same field replaces the old one
        EXPECT_EQ(l[0].destField, destField) << c.name;
        EXPECT_EQ(l[0].source, c.code) << c.name;
        EXPECT_EQ(l[0].sourceField, c.field) << c.name;
    }
    // With no source handle, a name outside the reserved ones is reported as a missing handle,
    // 12521, and not as an unknown name. The unknown source name, 12523, needs a real handle, as
    // in the third case.
    Fails(CNTR_PokeAddDSV(id_, force, "desForce2", nullptr, "SPEED1"), 12521,
          "ZDC_PokeAddDSV(NULL handle_source) :From CNTR_PokeAddDSV ");
    Fails(CNTR_PokeAddDSV(id_, force, "desForce9", nullptr, "TIME"), 12522,
          "ZDC_PokeAddDSV(Param destination name 'desForce9' not found) :From CNTR_PokeAddDSV ");
    Fails(CNTR_PokeAddDSV(id_, force, "desForce2", pos, "Speed"), 12523,
          "ZDC_PokeAddDSV(Param source name 'Speed' not found) :From CNTR_PokeAddDSV ");
    Fails(CNTR_PokeRemoveDSV(id_, force, "desForce9"), 12525,
          "ZDC_PokeRemoveDSV(Param name 'desForce9' not found) :From CNTR_PokeRemoveDSV ");
    // The link left by the last loop pass survived the four refused calls; the valid removal then
    // takes it away.
    EXPECT_EQ(links().size(), 1u);
    Ok(CNTR_PokeRemoveDSV(id_, force, "desForce2"));
    EXPECT_TRUE(links().empty());
}

TEST_P(ControlAccess, RemovedControlIsGoneAndItsHandlesEmpty) {
    HAP_Handle pos = Make("wPOS");
    char code[20] = "x";
    Ok(CNTR_GetControlTypeName(id_, pos, code));
    EXPECT_STREQ(code, "wPOS");
    // Preset to a value the test does not expect, so the comparison fails if the call leaves it
    // untouched.
    uint16_t index = 0xFFFF;
    Ok(CNTR_GetControlIndex(id_, pos, &index));
    {
        ServerLock lock;
        ASSERT_NE(ServerInstanceOf("wPOS"), nullptr);
        EXPECT_EQ(index, ServerInstanceOf("wPOS")->selfIndex);
    }
    Fails(CNTR_GetControlIndex(id_, pos, nullptr), 12541, "CNTR_GetControlIndex(NULL index)");
    HAP_Handle copy = pos; // kept by the application past the removal
    // Takes the handle's address so that it can clear it. The copy keeps the old value, which the
    // calls below must treat like a null handle.
    Ok(CNTR_DeInstControl(id_, &pos));
    EXPECT_EQ(pos, nullptr);
    {
        ServerLock lock;
        EXPECT_EQ(ServerInstanceOf("wPOS"), nullptr);
    }
    float v[3] = {};
    uint16_t length;
    // Each lambda takes the handle by value. CNTR_DeInstControl therefore clears the lambda's
    // parameter and not the loop's variable. The last case borrows length as its index output.
    const struct {
        std::function<HAP_Status *(HAP_Handle)> call;
        int32_t number;
        const char *description;
    } cases[] = {
        {[&](HAP_Handle h) { return CNTR_PeekAdd(id_, h, "Position"); }, 12513,
         "ZDC_PeekAdd(NULL handle) :From CNTR_PeekAdd "},
        {[&](HAP_Handle h) { return CNTR_Peek(id_, h, "Position", &length, v); }, 12515,
         "ZDC_Peek(NULL handle) :From CNTR_Peek "},
        {[&](HAP_Handle h) { return CNTR_PokeAdd(id_, h, "desPosition", v); }, 12518,
         "ZDC_PokeAdd(NULL handle) :From CNTR_PokeAdd "},
        {[&](HAP_Handle h) { return CNTR_Poke(id_, h, "desPosition", v); }, 12526,
         "ZDC_Poke(NULL handle) :From CNTR_Poke "},
        {[&](HAP_Handle h) { return CNTR_StartControl(id_, h); }, 12511,
         "ZDC_StartControl(NULL handle) :From CNTR_StartControl "},
        {[&](HAP_Handle h) { return CNTR_StopControl(id_, h); }, 12512,
         "ZDC_StopControl(NULL handle) :From CNTR_StopControl "},
        {[&](HAP_Handle h) { return CNTR_PokeAddDSV(id_, h, "desPosition1", nullptr, "TIME"); }, 12520,
         "ZDC_PokeAddDSV(NULL handle_in) :From CNTR_PokeAddDSV "},
        {[&](HAP_Handle h) { return CNTR_PokeRemoveDSV(id_, h, "desPosition1"); }, 12524,
         "ZDC_PokeRemoveDSV(NULL handle_in) :From CNTR_PokeRemoveDSV "},
        {[&](HAP_Handle h) { return CNTR_DeInstControl(id_, &h); }, 12510,
         "ZDCRemoveControl(NULL handle) :From CNTR_DeInstControl "},
        {[&](HAP_Handle h) { return CNTR_GetControlIndex(id_, h, &length); }, 12570,
         "CNTR_GetControlIndex(NULL handle)"},
    };
    // Runs the whole table twice, with the cleared handle and with the kept copy, and expects
    // identical errors from both.
    for (HAP_Handle h : {pos, copy})
        for (const auto &c : cases) Fails(c.call(h), c.number, c.description);
    // The type name is the exception: for a removed control the call succeeds and yields an empty
    // string, overwriting the "wPOS" left in the buffer.
    Ok(CNTR_GetControlTypeName(id_, copy, code));
    EXPECT_STREQ(code, "");
}

TEST_P(ControlAccess, StartAndStopReachTheServer) {
    HAP_Handle force = Make("wFOR");
    // Looks the instance up anew for each check and reads its running bit under the lock.
    auto running = [] {
        ServerLock lock;
        return (ServerInstanceOf("wFOR")->state & kStateRunning) != 0;
    };
    // Starts with a stop so that the state is known. Each later call flips it, so a call that did
    // nothing would fail its check.
    Ok(CNTR_StopControl(id_, force));
    EXPECT_FALSE(running());
    Ok(CNTR_StartAllControls(id_));
    EXPECT_TRUE(running());
    Ok(CNTR_StopAllControls(id_));
    EXPECT_FALSE(running());
    Ok(CNTR_StartControl(id_, force));
    EXPECT_TRUE(running());
}

// Runs every ControlAccess test once per link; the lambda makes the names end in /InProcess or
// /Tcp instead of an index.
INSTANTIATE_TEST_SUITE_P(Link, ControlAccess, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &p) { return p.param ? "Tcp" : "InProcess"; });

// Three separate limits: 30 items in a peek batch, the size of its reply, and the size of a poke
// request. Each poke item costs 6 bytes beyond its data: 82 * 18 + 10 = 1486, and one more
// Position2 adds 10, giving 1496. The poke batch holds 83 items, so the limit of 30 does not apply
// to it.
TEST_F(ControlAccessInProcess, FullBatchesRefuseTheNextItem) {
    const struct {
        const char *type, *fill;
        int fillCount;
        std::vector<const char *> then; // accepted after the fill, bringing the batch to its limit
        const char *refused;
        int32_t number;
        const char *description;
    } cases[] = {
        {"wPOS", "Position2", 30, {}, "Position2", 12536, "ZDC_PeekAdd(Peek batch full) :From CNTR_PeekAdd "},
        // 21 items of 64 bytes and three of 1, 2 and 4 make a reply of exactly 1500 bytes.
        {"wXFM", "Tabs", 21, {"update", "parent", "pos_scale"}, "update", 12538,
         "ZDC_PeekAdd(Peek reply would exceed 1500 bytes) :From CNTR_PeekAdd "},
        // 82 items of 12 bytes and one of 4 take 1486 bytes; another would take 1496, more than
        // the 1495 a 1500-byte request carries.
        {"wPOS", "Position", 82, {"Position2"}, "Position2", 12537, "ZDC_PokeAdd(Poke batch full) :From CNTR_PokeAdd "},
    };
    // Sixteen floats are 64 bytes, more than the 12 of the largest field poked here.
    const float values[16] = {};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.description);
        const bool poke = c.number == 12537;
        HAP_Handle h = Make(c.type);
        auto add = [&](const char *name) {
            return poke ? CNTR_PokeAdd(id_, h, name, values) : CNTR_PeekAdd(id_, h, name);
        };
        for (int i = 0; i < c.fillCount; ++i) Ok(add(c.fill));
        for (const char *name : c.then) Ok(add(name));
        Fails(add(c.refused), c.number, c.description);
        if (poke) {
            Ok(CNTR_PokeSend(id_)); // the full batch still fits a request
            continue;
        }
        Ok(CNTR_PeekSend(id_));
        size_t items = 0;
        // Takes values until a call reports none. received is zeroed before each call because Ok
        // does not leave the test: a failing PeekGet that wrote nothing would otherwise loop
        // forever.
        for (int16_t received = 1; received;) {
            // Must hold the largest field peeked here, the 64 bytes of Tabs.
            float v[16];
            uint16_t length = 0;
            received = 0;
            Ok(CNTR_PeekGet(id_, v, &length, 1, &received));
            items += static_cast<size_t>(received);
        }
        EXPECT_EQ(items, c.fillCount + c.then.size());
        Ok(CNTR_DeInstControl(id_, &h));
    }
}

// The device's answers to the native question, and the instances it was asked about.
uint16_t nativeAnswer = 2;
// Grows with each after-poke question until the test clears it.
std::vector<uint16_t> askedAfterPoke;

// Stands in for the device's native hook. Questions asked in other modes get the same answer but
// are not recorded, so the list shows what pokes alone caused.
uint16_t RecordingNative(DeviceChannel &, uint16_t index, uint16_t mode) {
    if (mode == kNativeAfterPoke) askedAfterPoke.push_back(index);
    return nativeAnswer;
}

// Walks through the three answers: 2 sets the instance's native bit, 1 clears it again, and 0
// makes the poke fail.
TEST_F(ControlAccessInProcess, SinglePokeAsksTheDeviceLikeAPokeRequest) {
    HAP_Handle force = Make("wFOR");
    uint16_t index;
    {
        ServerLock lock;
        // Installed after Make, so creating the control is not answered by this hook.
        PF_ALL.channel->native = RecordingNative;
        index = ServerInstanceOf("wFOR")->selfIndex;
    }
    const float f = 0.5f;
    Ok(CNTR_Poke(id_, force, "desForce1", &f));
    {
        ServerLock lock;
        EXPECT_EQ(askedAfterPoke, std::vector<uint16_t>{index});
        EXPECT_TRUE(ServerInstanceOf("wFOR")->state & kStateNative); // the device runs it now
    }
    nativeAnswer = 1;
    Ok(CNTR_Poke(id_, force, "desForce1", &f));
    {
        ServerLock lock;
        EXPECT_FALSE(ServerInstanceOf("wFOR")->state & kStateNative);
    }
    nativeAnswer = 0;
    HAP_Status *s = CNTR_Poke(id_, force, "desForce1", &f);
    EXPECT_EQ(s->iserror, 1);
    // rfind with position 0 matches at the start alone, making this a test for a prefix; whatever
    // follows it is left open.
    EXPECT_EQ(std::string(s->description).rfind("ZDC_Poke(DCNative failed)", 0), 0u) << s->description;
    float v = 0;
    uint16_t length = 0;
    askedAfterPoke.clear();
    nativeAnswer = 1;
    {
        ServerLock lock;
        // An error kept by the server makes direct peeks and pokes fail, as
        // ServerErrorBlocksTheDirectPath shows, so it has to go before the peek below can succeed.
        ClearServerError();
    }
    Ok(CNTR_Peek(id_, force, "desForce1", &length, &v));
    EXPECT_TRUE(askedAfterPoke.empty()); // a peek asks nothing
    EXPECT_EQ(v, f);
}

TEST_F(ControlAccessInProcess, StaleHandleAfterRebuildFailsCleanly) {
    HAP_Handle stale = Make("wPOS");
    RebuildRegistry();
    // Two new instances take the freed indices, one of them the stale handle's.
    HAP_Handle a = Make("wPOS"), b = Make("wPOS");
    // The live instances hold 0.25 and the stale poke carries 0.9, so a write that went through
    // the reused index would show in the readback.
    const float quarter = 0.25f, other = 0.9f;
    Ok(CNTR_Poke(id_, a, "desPosition1", &quarter));
    Ok(CNTR_Poke(id_, b, "desPosition1", &quarter));
    float v[3] = {};
    uint16_t length = 0;
    const std::function<HAP_Status *()> staleCalls[] = {
        [&] { return CNTR_Peek(id_, stale, "desPosition1", &length, v); },
        [&] { return CNTR_Poke(id_, stale, "desPosition1", &other); },
    };
    for (const auto &call : staleCalls) {
        HAP_Status *s = call();
        EXPECT_EQ(s->iserror, 1);
        // The index alone would find a valid instance here, so the refusal shows that the handle
        // is matched against more than its index.
        EXPECT_EQ(s->number, 12544);
        EXPECT_NE(std::string(s->description).find("no longer exists on the server"), std::string::npos)
            << s->description;
    }
    for (HAP_Handle h : {a, b}) {
        Ok(CNTR_Peek(id_, h, "desPosition1", &length, v));
        EXPECT_EQ(v[0], quarter);
    }
    Ok(CNTR_DeInstControl(id_, &stale)); // released without touching the instance now at its index
    EXPECT_EQ(stale, nullptr);
    // Both reads must still succeed: had the release gone by index, one of these two instances
    // would be gone.
    for (HAP_Handle h : {a, b}) Ok(CNTR_Peek(id_, h, "desPosition1", &length, v));
}

// The error is provoked through the batch path with a stale handle, yet it must stop direct calls
// on a healthy control too.
TEST_F(ControlAccessInProcess, ServerErrorBlocksTheDirectPath) {
    HAP_Handle stale = Make("wPOS");
    RebuildRegistry();
    HAP_Handle live = Make("wPOS");
    const float one = 1;
    Ok(CNTR_PokeAdd(id_, stale, "desPosition1", &one));
    EXPECT_EQ(CNTR_PokeSend(id_)->number, 3008); // the server keeps this error
    float v[3];
    uint16_t length = 0;
    const std::function<HAP_Status *()> directCalls[] = {
        [&] { return CNTR_Peek(id_, live, "Position", &length, v); },
        [&] { return CNTR_Poke(id_, live, "desPosition1", &one); },
    };
    for (const auto &call : directCalls) {
        HAP_Status *s = call();
        EXPECT_EQ(s->iserror, 1);
        EXPECT_EQ(s->number, 3008);
        // Even the peek reports Packet_Poke, because what comes back is the kept error of the
        // earlier request and not one of its own.
        EXPECT_EQ(std::string(s->description).rfind("Packet_Poke(invalid control)", 0), 0u) << s->description;
    }
    const std::string peek = CNTR_Peek(id_, live, "Position", &length, v)->description;
    EXPECT_NE(peek.find(" : from ZDC_Peek :From CNTR_Peek "), std::string::npos) << peek;
}

TEST_F(ControlAccessInProcess, TraceLinesNameTheCallsAndArguments) {
    // Tracing starts here. The expected text holds neither this setup call nor the later
    // HAP_PrintTrace.
    Ok(HAP_SendSetupLine(id_, "Trace", "ON"));
    HAP_Handle pos = nullptr;
    float v[3] = {};
    uint16_t length = 0;
    int16_t received = 0;
    char code[20];
    Ok(CNTR_InstControl(id_, &pos, "wPOS"));
    Ok(CNTR_PeekAdd(id_, pos, "Position"));
    Ok(CNTR_PeekSend(id_));
    Ok(CNTR_PeekGet(id_, v, &length, 1, &received));
    Ok(CNTR_Peek(id_, pos, "Position2", &length, v));
    Ok(CNTR_PokeAdd(id_, pos, "desPosition", v));
    Ok(CNTR_PokeSend(id_));
    Ok(CNTR_Poke(id_, pos, "desPosition1", v));
    Ok(CNTR_PokeAddDSV(id_, pos, "desPosition1", nullptr, "TIME"));
    Ok(CNTR_PokeRemoveDSV(id_, pos, "desPosition1"));
    Ok(CNTR_StartControl(id_, pos));
    Ok(CNTR_StopAllControls(id_));
    Ok(CNTR_GetControlTypeName(id_, pos, code));
    // Removal clears pos, but the expected lines need the value the handle had during the calls.
    const HAP_Handle handle = pos;
    Ok(CNTR_DeInstControl(id_, &pos));
    const int i = Id(id_), h = Id(handle);
    char expected[2048];
    // The arguments follow the placeholders line by line, so a changed trace line needs both
    // edited. Creation and removal print the address of the handle variable, the other calls the
    // handle itself. CNTR_PokeAddDSV prints its names without quotes and the null source as 0.
    std::snprintf(expected, sizeof expected,
                  "----------------\n"
                  "CNTR_InstControl(%d, %d, \"wPOS\")\n"
                  "CNTR_PeekAdd(%d, %d, \"Position\")\n"
                  "CNTR_PeekSend(%d)\n"
                  "CNTR_PeekGet(%d, %d, %d, 1, %d)\n"
                  "CNTR_Peek(%d, %d, \"Position2\", %d, %d)\n"
                  "CNTR_PokeAdd(%d, %d, \"desPosition\", %d)\n"
                  "CNTR_PokeSend(%d)\n"
                  "CNTR_Poke(%d, %d, \"desPosition1\", %d)\n"
                  "CNTR_PokeAddDSV(%d, %d, desPosition1, 0, TIME)\n"
                  "CNTR_PokeRemoveDSV(%d, %d, \"desPosition1\")\n"
                  "CNTR_StartControl(%d, %d)\n"
                  "CNTR_StopAllControls(%d)\n"
                  "CNTR_GetControlTypeName(%d, %d, %d)\n"
                  "CNTR_DeInstControl(%d, %d)\n",
                  i, Id(&pos), i, h, i, i, Id(v), Id(&length), Id(&received), i, h, Id(&length), Id(v), i, h, Id(v),
                  i, i, h, Id(v), i, h, i, h, i, h, i, i, h, Id(code), i, Id(&pos));
    const std::string dir = TempDir();
    // Stops here because an empty directory would turn the path into /trace.txt in the root
    // directory.
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/trace.txt";
    Ok(HAP_PrintTrace(id_, file.c_str()));
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Compares the whole file, so an extra, missing or reordered line fails as well.
    EXPECT_EQ(text.str(), expected);
}

} // namespace
