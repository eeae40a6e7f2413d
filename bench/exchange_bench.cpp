// Request round trips. In-process: a Peek through the packet server, HAP_GetPos and HAP_PutForce.
// Over TCP: HAP_GetPos and HAP_PutForce against haphost running in a process of its own, beside a
// raw TCP ping-pong of the same request and reply sizes on plain sockets, also in a process of its
// own. Both peers are pinned alike, on the client's CPU and on another one; the rounds of the two
// alternate ABBA, each call is timed, and the per-call median and p99 are reported with their
// ratios, beside the spread of the ratio from round to round (each round's median against the
// reference round next to it). A third series, the raw ping-pong with a poll(POLLOUT) before every send on both ends,
// gives what that poll costs per call. ZANDREL_BENCH_ROUNDS sets the rounds per series (default 16).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/zandrel.h"
#include "protocol/inprocess_transport.h"
#include "protocol/llc_socket.h"
#include "protocol/packet_layout.h"
#include "protocol/transport.h"
#include "tests/support/client_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

int Rounds() {
    const char *s = std::getenv("ZANDREL_BENCH_ROUNDS");
    int v = s ? std::atoi(s) : 16;
    return v >= 2 ? v - v % 2 : 16;
}

// ---- Placement

std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

bool PinTo(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The client's CPU and the peers' CPU of a placement: the same one, or one half the machine away
// (on most machines another physical core, not a hyper-thread sibling).
struct Placement {
    const char *name;
    int client, peer;
};

bool MakePlacement(bool sameCpu, Placement *p) {
    std::vector<int> cpus = AllowedCpus();
    if (cpus.empty() || (!sameCpu && cpus.size() < 2)) return false;
    *p = {sameCpu ? "same-CPU" : "cross-CPU", cpus[0], sameCpu ? cpus[0] : cpus[cpus.size() / 2]};
    return true;
}

// Restores the calling thread's CPU set when the benchmark ends.
class ClientPin {
  public:
    explicit ClientPin(int cpu) {
        CPU_ZERO(&saved_);
        sched_getaffinity(0, sizeof saved_, &saved_);
        PinTo(cpu);
    }
    ~ClientPin() { sched_setaffinity(0, sizeof saved_, &saved_); }
    ClientPin(const ClientPin &) = delete;
    ClientPin &operator=(const ClientPin &) = delete;

  private:
    cpu_set_t saved_;
};

// ---- Peer processes

class Child {
  public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        waitpid(pid_, &status, 0);
    }

  private:
    pid_t pid_ = -1;
};

void QuietStandardStreams() {
    int null = open("/dev/null", O_RDWR);
    if (null < 0) return;
    dup2(null, STDIN_FILENO); // a terminal there would be watched for key presses
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    close(null);
}

bool ReadExactly(int s, uint8_t *p, size_t n) {
    while (n) {
        ssize_t r = recv(s, p, n, 0);
        if (r <= 0) return false;
        p += r, n -= static_cast<size_t>(r);
    }
    return true;
}

bool SendExactly(int s, const uint8_t *p, size_t n, bool pollFirst) {
    while (n) {
        if (pollFirst) {
            pollfd w{s, POLLOUT, 0};
            if (poll(&w, 1, 0) < 0) return false;
        }
        ssize_t r = send(s, p, n, MSG_NOSIGNAL);
        if (r <= 0) return false;
        p += r, n -= static_cast<size_t>(r);
    }
    return true;
}

void NoDelay(int s) {
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The reference peer: plain sockets, answering each request of `in` bytes with `out` bytes.
struct Exchange {
    size_t in, out;
};

Child SpawnRawEcho(int cpu, int port, Exchange e, bool pollFirst) {
    pid_t pid = fork();
    if (pid != 0) return Child(pid);
    QuietStandardStreams();
    PinTo(cpu);
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listener, 1) != 0) _exit(1);
    int s = accept(listener, nullptr, nullptr);
    close(listener);
    if (s < 0) _exit(1);
    NoDelay(s);
    uint8_t buf[2000] = {};
    while (ReadExactly(s, buf, e.in) && SendExactly(s, buf, e.out, pollFirst)) {
    }
    _exit(0);
}

Child SpawnHost(int cpu, int port) {
    pid_t pid = fork();
    if (pid != 0) return Child(pid);
    QuietStandardStreams();
    PinTo(cpu);
    std::string p = std::to_string(port);
    execl(ZANDREL_HAPHOST, "haphost", "--port", p.c_str(), "--bind", "127.0.0.1",
          static_cast<char *>(nullptr));
    _exit(127);
}

// The client end of the reference: a plain socket, connected once the peer listens.
class RawClient {
  public:
    RawClient(int port, bool pollFirst) : pollFirst_(pollFirst) {
        for (int i = 0; i < 500 && s_ < 0; ++i) {
            s_ = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) break;
            close(s_);
            s_ = -1;
            usleep(10000);
        }
        if (s_ >= 0) NoDelay(s_);
    }
    ~RawClient() {
        if (s_ >= 0) close(s_);
    }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;
    bool ok() const { return s_ >= 0; }
    bool RoundTrip(Exchange e) {
        return SendExactly(s_, buf_, e.in, pollFirst_) && ReadExactly(s_, buf_, e.out);
    }

  private:
    int s_ = -1;
    bool pollFirst_;
    uint8_t buf_[2000] = {};
};

// ---- Statistics

struct Spread {
    double p50, p99;
};

Spread Of(std::vector<double> v) {
    if (v.empty()) return {0, 0};
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

template <class Call> void TimeRound(std::vector<double> &samples, int calls, Call call) {
    for (int i = 0; i < calls; ++i) {
        auto t0 = Clock::now();
        call();
        samples.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
}

// An open device through the public interface: in-process, or over TCP to a haphost on `port`.
struct Device {
    Device(bool tcp, int port) {
        const std::string dir = clientfixture::TempDir();
        const std::string dev = clientfixture::WriteDeviceFile(dir, "TIMER", port);
        std::vector<char> path(dev.begin(), dev.end());
        path.push_back('\0');
        for (int i = 0; i < 500; ++i) {
            if (!HAP_Open(&id, tcp ? "DummyTcp" : "Dummy", path.data())->iserror) break;
            usleep(10000);
        }
        if (id) HAP_StartServer(id);
    }
    ~Device() { HAP_Close(&id); }
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    Haptic_ID *id = nullptr;
};

// One TCP comparison: `calls` library calls per round against the reference exchanges that carry
// the same bytes, rounds ordered A B B A ..., with the polling reference beside them.
template <class LibraryCall>
void CompareOverTcp(benchmark::State &state, const char *what, bool sameCpu, Exchange e, int exchangesPerCall,
                    LibraryCall call) {
    Placement p;
    if (!MakePlacement(sameCpu, &p)) {
        state.SkipWithError("this machine has a single CPU: no cross-CPU placement");
        return;
    }
    const int hostPort = LLC_SocketFreePort(), rawPort = LLC_SocketFreePort(),
              pollPort = LLC_SocketFreePort();
    Child host = SpawnHost(p.peer, hostPort);
    Child raw = SpawnRawEcho(p.peer, rawPort, e, false);
    Child polled = SpawnRawEcho(p.peer, pollPort, e, true);
    ClientPin pin(p.client);
    Device d(true, hostPort);
    RawClient rawClient(rawPort, false), pollClient(pollPort, true);
    if (!d.id || !rawClient.ok() || !pollClient.ok()) {
        state.SkipWithError("a peer could not be reached");
        return;
    }
    constexpr int kCalls = 500;
    const int rounds = Rounds();
    std::vector<double> lib, ref, ref_poll;
    auto reference = [&](RawClient &c, std::vector<double> &into) {
        TimeRound(into, kCalls, [&] {
            for (int k = 0; k < exchangesPerCall; ++k) c.RoundTrip(e);
        });
    };
    // Warm-up: connections, caches and the CPUs' frequency settle before anything counts.
    std::vector<double> warm;
    reference(rawClient, warm);
    TimeRound(warm, kCalls, [&] { call(d.id); });
    std::vector<double> roundRatios;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            const bool libraryFirst =
                (r % 4 == 1 || r % 4 == 2); // A B B A: reference, library, library, reference
            const size_t libFrom = lib.size(), refFrom = ref.size();
            if (libraryFirst) TimeRound(lib, kCalls, [&] { call(d.id); });
            reference(rawClient, ref);
            reference(pollClient, ref_poll);
            if (!libraryFirst) TimeRound(lib, kCalls, [&] { call(d.id); });
            const double lr = Of({lib.begin() + static_cast<long>(libFrom), lib.end()}).p50;
            const double rr = Of({ref.begin() + static_cast<long>(refFrom), ref.end()}).p50;
            if (rr > 0) roundRatios.push_back(lr / rr);
        }
    }
    const Spread l = Of(lib), r = Of(ref), rp = Of(ref_poll);
    std::sort(roundRatios.begin(), roundRatios.end());
    auto ratioAt = [&](double q) {
        return roundRatios.empty() ? 0.0
                                   : roundRatios[static_cast<size_t>(q * static_cast<double>(roundRatios.size() - 1) + 0.5)];
    };
    state.SetLabel(std::string(p.name) + ": client on CPU " + std::to_string(p.client) +
                   ", haphost and raw peer on CPU " + std::to_string(p.peer));
    state.counters["lib_p50_us"] = l.p50 * 1e6;
    state.counters["raw_p50_us"] = r.p50 * 1e6;
    state.counters["ratio_p50"] = r.p50 > 0 ? l.p50 / r.p50 : 0;
    state.counters["lib_p99_us"] = l.p99 * 1e6;
    state.counters["raw_p99_us"] = r.p99 * 1e6;
    state.counters["ratio_p99"] = r.p99 > 0 ? l.p99 / r.p99 : 0;
    state.counters["poll_cost_p50_us"] = (rp.p50 - r.p50) * 1e6;
    state.counters["calls"] = static_cast<double>(lib.size());
    state.counters["round_ratio_p10"] = ratioAt(0.1);
    state.counters["round_ratio_p90"] = ratioAt(0.9);
    std::printf("%s over TCP: %.2f us per call, raw TCP %.2f us, ratio %.3f; round to round %.3f [%.3f .. %.3f] "
                "(%s: client on CPU %d, haphost and raw peer on CPU %d; %d rounds of %d calls, ABBA; 10%%..90%% "
                "of the rounds in brackets)\n",
                what, l.p50 * 1e6, r.p50 * 1e6, r.p50 > 0 ? l.p50 / r.p50 : 0, ratioAt(0.5), ratioAt(0.1),
                ratioAt(0.9), p.name, p.client, p.peer, rounds, kCalls);
}

void GetPos(Haptic_ID *id) {
    float pos[3];
    benchmark::DoNotOptimize(HAP_GetPos(id, pos));
}

HAP_Handle forceHandle = nullptr;

void PutForce(Haptic_ID *id) {
    static const float f[3] = {0.1f, 0.1f, 0.1f}, t[3] = {-1, -1, -1};
    benchmark::DoNotOptimize(HAP_PutForce(id, &forceHandle, f, t));
}

// HAP_GetPos is one Peek of three floats: an 11-byte request, a 23-byte reply.
void BM_GetPosTcp(benchmark::State &state) {
    CompareOverTcp(state, "HAP_GetPos", state.range(0) == 1, {11, 23}, 1, GetPos);
}
BENCHMARK(BM_GetPosTcp)->ArgName("same_cpu")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// HAP_PutForce is two Pokes of three floats: 23-byte requests, 4-byte acknowledgements.
void BM_PutForceTcp(benchmark::State &state) {
    forceHandle = nullptr;
    CompareOverTcp(state, "HAP_PutForce", state.range(0) == 1, {23, 4}, 2, PutForce);
}
BENCHMARK(BM_PutForceTcp)->ArgName("same_cpu")->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- In-process: no natural reference; the absolute cost per call.

Bytes PeekRequest(uint16_t instance) {
    Bytes p(11);
    p[0] = kPacketPeek;
    Put16(p.data() + 1, 11, 0);
    p[3] = 1;
    Put16(p.data() + 4, instance, 0);
    Put16(p.data() + 6, 1, 0);
    Put16(p.data() + 8, 3, 0);
    p[10] = kPacketTrailer;
    return p;
}

void Send(Transport *t, uint8_t type, const std::string &payload) {
    Bytes p(payload.size() + 4);
    p[0] = type;
    std::memcpy(p.data() + 3, payload.data(), payload.size());
    FinishPacket(p.data(), static_cast<uint16_t>(p.size()), 0);
    t->write(t, p.data(), p.size());
    uint8_t reply[2000];
    t->read(t, reply, sizeof reply, 1);
}

void BM_PeekInProcess(benchmark::State &state) {
    Transport *client = nullptr;
    ZDC_InProcessCreate(&client);
    std::string magic(2, '\0');
    Put16(reinterpret_cast<uint8_t *>(magic.data()), kByteOrderMagic, 0);
    Send(client, kPacketInitialize, magic);
    for (const char *line : {"NumAxes: 3", "DeviceType: Dummy", "Servo: TIMER", "Axis0: 1 -1 1 1 0 2",
                             "DC_Initialize: 1", "PF_StartServoing: 1"})
        Send(client, kPacketSetup, line);
    Send(client, kPacketInstantiate, "wPOS");
    Bytes request = PeekRequest(0);
    uint8_t reply[64];
    for (auto _ : state) {
        client->write(client, request.data(), request.size());
        benchmark::DoNotOptimize(client->read(client, reply, sizeof reply, 1));
    }
    Send(client, kPacketSetup, "DC_Initialize: 0");
    client->close(&client);
}
BENCHMARK(BM_PeekInProcess);

void BM_GetPosInProcess(benchmark::State &state) {
    Device d(false, 0);
    for (auto _ : state) GetPos(d.id);
}
BENCHMARK(BM_GetPosInProcess);

void BM_PutForceInProcess(benchmark::State &state) {
    Device d(false, 0);
    forceHandle = nullptr;
    for (auto _ : state) PutForce(d.id);
}
BENCHMARK(BM_PutForceInProcess);

} // namespace

BENCHMARK_MAIN();
