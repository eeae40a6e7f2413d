// The six-axis force/torque sensor on a serial line ("wFTS"): a text dialogue puts the sensor into
// a binary stream of 14-byte records, which each tick decodes into ft1 .. ft6.
//
// The dialogue waits seconds for the sensor's answers, so it runs on a worker thread of the
// instance, never in the servo tick: the tick only asks for it and, once it succeeded, reads.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>

#include "controls/framework/cntl_instance.h"
#include "controls/framework/cntl_type.h"
#include "controls/library/builtin_types.h"
#include "controls/library/control_support.h"
#include "devices/serial_line.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/server_lock.h"

namespace {

using namespace controls;
using namespace std::string_view_literals;

constexpr const char *kFtsFormat = "wffffff";
constexpr int kValues = 6;
constexpr size_t kRecordSize = 14;
constexpr uint16_t kStreamRead = 1000;
constexpr uint16_t kDrainRead = 300;

// The dialogue's state, as the worker leaves it for the tick.
enum : int { kIdle, kStarting, kStreaming, kFailed, kFailureReported };
// What the worker is asked to do.
enum : int { kWait, kStart, kQuit };

struct Message {
    uint16_t number;
    const char *text;
};

// A sensor's record assembler. One per instance: two sensors streaming at once must not have
// their bytes mixed into one record. Touched only in the servo tick.
struct RecordAssembler {
    size_t position = 0;
    uint8_t record[kRecordSize] = {};
};

struct FtSensorState : CntlPrivate {
    Elements<uint16_t> comport;
    Elements<float> ft;
    int32_t port = -1;
    uint16_t started = 0;
    uint16_t portNumber = 0; // comport when the start-up was asked for
    std::atomic<int> request{kWait};
    std::atomic<int> phase{kIdle};
    // The dialogue's failure messages, recorded by the tick in this order: the worker may not
    // touch the server's error record.
    Message failure[3] = {};
    int failures = 0;
    char connectFailure[320] = {}; // the text of a failed port open, which names the path and reason
    uint8_t buffer[kStreamRead] = {};
    RecordAssembler assembler;
    std::thread worker;

    ~FtSensorState() override;
    bool Cancelled() const { return request.load(std::memory_order_relaxed) == kQuit; }
    void Fail(uint16_t number, const char *text) {
        if (failures < 3) failure[failures++] = {number, text};
    }
};

// The stream ends with a carriage return. False when that write failed; the port is closed either way.
bool EndStream(FtSensorState &p) {
    const uint8_t cr = '\r';
    const bool written = LLC_SerialWrite(p.port, &cr, 1) >= 0;
    LLC_SerialClose(p.port);
    p.port = -1;
    return written;
}

struct DialogueStep {
    std::string_view command, answer;
    Message shortAnswer, differentAnswer;
};

const DialogueStep kDialogue[] = {
    {"\r"sv, "\r\n\r\n>"sv, {11002, "FTInit(hosed 3)"}, {11003, "FTInit(hosed 4)"}},
    {"CD B\r"sv, "CD B\r\n\x06\x06\r\n>"sv, {11004, "FTInit(hosed 5)"}, {11005, "FTInit(hosed 6)"}},
    {"SM 0\r"sv, "SM 0\r\n\x06\x06\r\n>"sv, {11006, "FTInit(hosed 7)"}, {11007, "FTInit(hosed 8)"}},
    {"TF 0\r"sv, "TF 0\r\n\x06\x06\r\n>"sv, {11008, "FTInit(hosed 9)"}, {11009, "FTInit(hosed 10)"}},
    {"TC 1, EE, 0, 0, 337, -900, 225, 0\r"sv,
     "TC 1, EE, 0, 0, 337, -900, 225, 0\r\n\x06\x06\r\n>"sv,
     {11010, "FTInit(hosed 11)"},
     {11011, "FTInit(hosed 12)"}},
    {"TF 1\r"sv, "TF 1\r\n\x06\x06\r\n>"sv, {11012, "FTInit(hosed 13)"}, {11013, "FTInit(hosed 14)"}},
    {"CD E\r"sv, "CD E\r\n\x06\x06\r\n>"sv, {11014, "FTInit(hosed 15)"}, {11015, "FTInit(hosed 16)"}},
    {"QS\r"sv, "QS\r\n\x06"sv, {11016, "FTInit(hosed 17)"}, {11017, "FTInit(hosed 18)"}}, // starts the stream
};

// The start-up dialogue, on the worker thread; its messages wait in the state for the tick.
int FTInit(FtSensorState &p) {
    char name[16];
    std::snprintf(name, sizeof name, "COM%d", p.portNumber);
    p.port = LLC_SerialConnect(name, "9600", "NONE", "8", "1");
    if (p.port < 0) {
        std::snprintf(p.connectFailure, sizeof p.connectFailure, "FTInit(LLC_SerialConnect(%s))",
                      LLC_SerialConnectFailure());
        p.Fail(11001, p.connectFailure);
        return 0;
    }
    uint8_t answer[kDrainRead];
    const uint8_t wake = 0x17;
    LLC_SerialWrite(p.port, &wake, 1);
    LLC_SerialRead(p.port, answer, kDrainRead); // whatever the sensor had to say is dropped
    for (const DialogueStep &step : kDialogue) {
        // A removal during the dialogue ends it between steps.
        if (p.Cancelled()) return 0;
        LLC_SerialWrite(p.port, step.command.data(), static_cast<uint16_t>(step.command.size()));
        const int n = LLC_SerialRead(p.port, answer, static_cast<uint16_t>(step.answer.size()));
        if (n < static_cast<int>(step.answer.size())) {
            LLC_SerialClose(p.port);
            p.port = -1;
            p.Fail(step.shortAnswer.number, step.shortAnswer.text);
            return 0;
        }
        if (std::memcmp(answer, step.answer.data(), step.answer.size()) != 0) {
            if (!EndStream(p)) p.Fail(11000, "FTClose(LLC_SerialWrite failed)");
            p.Fail(step.differentAnswer.number, step.differentAnswer.text);
            return 0;
        }
    }
    LLC_SerialSetBlocking(p.port, 0);
    return 1;
}

void Worker(FtSensorState *p) {
    int r;
    while ((r = p->request.load()) == kWait) p->request.wait(kWait);
    if (r != kStart) return;
    const int ok = FTInit(*p);
    p->phase.store(ok ? kStreaming : kFailed, std::memory_order_release);
}

FtSensorState::~FtSensorState() {
    request.store(kQuit);
    request.notify_one();
    if (worker.joinable()) worker.join();
    if (port >= 0) EndStream(*this);
}

// Runs in the servo tick: no allocation, no blocking.
void FeedAssembler(FtSensorState &p, const uint8_t *bytes, size_t n) {
    RecordAssembler &a = p.assembler;
    for (size_t i = 0; i < n; ++i) {
        a.record[a.position] = bytes[i];
        if (a.position == 0) {
            if (bytes[i] == 0x00) a.position = 1; // anything else is no record start
            continue;
        }
        if (a.position < kRecordSize - 1) {
            ++a.position;
            continue;
        }
        uint8_t sum = 0;
        for (size_t k = 0; k < kRecordSize - 1; ++k) sum = static_cast<uint8_t>(sum + a.record[k]);
        if (sum != a.record[kRecordSize - 1]) {
            // Dropped. The next record may already be under way inside these bytes: restart at
            // the next start byte among them, so one bad record costs one record, not the dozen
            // a fixed 14-byte window needs to come back into step (with a false match likely).
            size_t k = 1;
            while (k < kRecordSize && a.record[k] != 0x00) ++k;
            std::memmove(a.record, a.record + k, kRecordSize - k);
            a.position = kRecordSize - k;
            continue;
        }
        for (int v = 0; v < kValues; ++v) {
            const int16_t count = static_cast<int16_t>(a.record[1 + 2 * v] << 8 | a.record[2 + 2 * v]);
            p.ft.Set(static_cast<size_t>(v), static_cast<float>(count));
        }
        a.position = 0;
    }
}

uint16_t FtInstantiate(CntlInstance &inst) {
    CntlInstance *c = LaidOut(inst, kFtsFormat);
    if (!c) return 1;
    auto p = std::make_unique<FtSensorState>();
    p->comport = ElementsAt<uint16_t>(*c, 0);
    p->ft = ElementsAt<float>(*c, 1, kValues);
    p->comport.Set(0);
    for (int v = 0; v < kValues; ++v) p->ft.Set(static_cast<size_t>(v), 0.0f);
    // Started here, where allocating is allowed; it sleeps until the tick asks for the start-up.
    // Threads can run out (a client may make many instances): the exception must not leave the
    // request, so the instance goes on without a worker and its start-up fails when asked for.
    try {
        p->worker = std::thread(Worker, p.get());
    } catch (...) {
        // no worker: FTControl refuses the start-up
    }
    c->priv = std::move(p);
    return 1;
}

// Ends the stream and closes the port. It waits (a dialogue ending, the line's closing pause), so
// it runs without the server lock: the slot is already free, so no tick reaches this instance, and
// the servo goes on meanwhile. The message waits for the lock.
uint16_t FTClose(FtSensorState &p) {
    bool written = true;
    {
        ServerUnlock unlock;
        p.request.store(kQuit);
        p.request.notify_one();
        if (p.worker.joinable()) p.worker.join();
        if (p.port >= 0) written = EndStream(p);
    }
    if (!written) RecordServerError(11000, "FTClose(LLC_SerialWrite failed)");
    return 1;
}

uint16_t FtDeinstantiate(CntlInstance &c) {
    FtSensorState *p = PrivateOf<FtSensorState>(c);
    if (!p) return 1;
    FTClose(*p);
    c.priv.reset();
    return 1;
}

// Runs in the servo tick: no allocation, no blocking (the stream is read with time-out 0).
uint16_t FTControl(CntlInstance &c) {
    FtSensorState *p = PrivateOf<FtSensorState>(c);
    if (!p) return 1;
    const uint16_t comport = p->comport.Get();
    if (!p->started && comport != 0) {
        p->started = 1;
        p->portNumber = comport;
        if (p->worker.joinable()) {
            p->phase.store(kStarting, std::memory_order_relaxed);
            p->request.store(kStart);
            p->request.notify_one();
            return 1;
        }
        p->Fail(11019, "FTInit(no worker thread for the start-up)");
        p->phase.store(kFailed, std::memory_order_relaxed);
    }
    if (p->phase.load(std::memory_order_acquire) == kFailed) {
        for (int i = 0; i < p->failures; ++i)
            RecordServerError(p->failure[i].number, "%s", p->failure[i].text);
        RecordServerError(11018, "FTControl(FTStart failed)");
        p->phase.store(kFailureReported, std::memory_order_relaxed);
        return 0;
    }
    if (comport == 0) return 1;
    if (p->phase.load(std::memory_order_acquire) != kStreaming || p->port < 0) return 1;
    const int n = LLC_SerialReadSome(p->port, p->buffer, kStreamRead);
    if (n <= 0) return 1;
    FeedAssembler(*p, p->buffer, static_cast<size_t>(n));
    return 1;
}

uint16_t FtAfterPoke(CntlInstance &c) {
    std::fill(c.pokeBits.begin(), c.pokeBits.end(), uint8_t{0});
    return 1;
}

} // namespace

int DefineFTS() {
    static const CntlOp ops[kOpSlots] = {FtInstantiate, FtDeinstantiate, FTControl, nullptr,
                                         Nothing,       FtAfterPoke,     nullptr};
    uint16_t t = DefineCntlType("wFTS", "Force/Torque Control", ops);
    int ok = AddField(t, "w", "comport", 1, 0, kFieldFirst);
    ok &= AddField(t, "f", "ft", 1, 6, kFieldLast); // raw sensor counts, unscaled
    return ok;
}
