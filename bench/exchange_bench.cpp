// Request round trips: a Peek of three floats through the packet server in-process, and over TCP
// loopback beside a raw TCP ping-pong of the same request and reply sizes measured in the same run;
// HAP_GetPos and HAP_PutForce per call, in-process and over TCP, with their raw references.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "client/zandrel.h"
#include "haphost/host.h"
#include "protocol/inprocess_transport.h"
#include "protocol/llc_socket.h"
#include "protocol/packet_layout.h"
#include "protocol/socket_transport.h"
#include "protocol/transport.h"
#include "servo/config_parse.h"
#include "tests/support/client_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

int NextPort() { return LLC_SocketFreePort(); }

bool WriteAll(Transport *t, const uint8_t *p, size_t n) {
    while (n) {
        long w = t->write(t, p, n);
        if (w < 0) return false;
        p += w, n -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadAll(Transport *t, uint8_t *p, size_t n) {
    while (n) {
        long r = t->read(t, p, n, 1);
        if (r < 0) return false;
        p += r, n -= static_cast<size_t>(r);
    }
    return true;
}

// A raw TCP peer answering every request of `in` bytes with `out` bytes: the reference round trip.
struct RawEcho {
    explicit RawEcho(std::vector<std::pair<size_t, size_t>> sizes) : port(NextPort()) {
        thread = std::thread([this, sizes] {
            Transport *server = nullptr;
            if (ZDC_SocketServer(&server, port, 0) != 1) return;
            uint8_t buf[2000] = {};
            for (size_t k = 0;; ++k) {
                auto [in, out] = sizes[k % sizes.size()];
                if (!ReadAll(server, buf, in) || !WriteAll(server, buf, out)) break;
            }
            server->close(&server);
        });
        for (int i = 0; i < 500 && !client; ++i)
            if (ZDC_SocketClientCreate(&client, "127.0.0.1", port) != 1) {
                if (client) client->close(&client);
                usleep(10000);
            }
    }
    ~RawEcho() {
        if (client) client->close(&client);
        thread.join();
    }
    double RoundTrip(size_t in, size_t out, int n) {
        uint8_t buf[2000] = {};
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            WriteAll(client, buf, in);
            ReadAll(client, buf, out);
        }
        return std::chrono::duration<double>(Clock::now() - t0).count() / n;
    }
    int port;
    std::thread thread;
    Transport *client = nullptr;
};

// Loopback latency on a shared machine is bimodal (a thread that finds its peer's core asleep waits
// tens of microseconds), so the library and the raw reference alternate in short rounds and each
// reports its median round.
template <class Raw, class Library>
void CompareRounds(benchmark::State &state, Raw raw, Library library, int roundsOf = 500, int rounds = 21) {
    std::vector<double> r, l;
    for (int k = 0; k < rounds; ++k) {
        r.push_back(raw(roundsOf));
        auto t0 = Clock::now();
        library(roundsOf);
        l.push_back(std::chrono::duration<double>(Clock::now() - t0).count() / roundsOf);
    }
    std::sort(r.begin(), r.end());
    std::sort(l.begin(), l.end());
    state.counters["raw_us"] = r[r.size() / 2] * 1e6;
    state.counters["library_us"] = l[l.size() / 2] * 1e6;
    state.counters["ratio"] = l[l.size() / 2] / r[r.size() / 2];
}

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

// Sets up the dummy device on the server behind the transport and creates a wPOS (instance 0).
void PrepareServer(Transport *t) {
    auto send = [&](uint8_t type, const std::string &payload) {
        Bytes p(payload.size() + 4);
        p[0] = type;
        std::memcpy(p.data() + 3, payload.data(), payload.size());
        FinishPacket(p.data(), static_cast<uint16_t>(p.size()), 0);
        WriteAll(t, p.data(), p.size());
        uint8_t reply[2000];
        ReadAll(t, reply, 3);
        ReadAll(t, reply + 3, Get16(reply + 1, 0) - 3);
    };
    std::string magic(2, '\0');
    Put16(reinterpret_cast<uint8_t *>(magic.data()), kByteOrderMagic, 0);
    send(kPacketInitialize, magic);
    for (const char *line : {"NumAxes: 3", "DeviceType: Dummy", "Servo: TIMER", "Axis0: 1 -1 1 1 0 2",
                             "DC_Initialize: 1", "PF_StartServoing: 1"})
        send(kPacketSetup, line);
    send(kPacketInstantiate, "wPOS");
}

void BM_PeekInProcess(benchmark::State &state) {
    Transport *client = nullptr;
    ZDC_InProcessCreate(&client);
    PrepareServer(client);
    Bytes request = PeekRequest(0);
    uint8_t reply[64];
    for (auto _ : state) {
        client->write(client, request.data(), request.size());
        benchmark::DoNotOptimize(client->read(client, reply, sizeof reply, 1));
    }
    client->close(&client);
}
BENCHMARK(BM_PeekInProcess);

void BM_PeekTcpAgainstRaw(benchmark::State &state) {
    int port = NextPort();
    std::thread host([port] { HostRun(port, nullptr, true); });
    Transport *client = nullptr;
    for (int i = 0; i < 500 && !client; ++i)
        if (ZDC_SocketClientCreate(&client, "127.0.0.1", port) != 1) {
            if (client) client->close(&client);
            usleep(10000);
        }
    PrepareServer(client);
    RawEcho raw({{11, 23}});
    Bytes request = PeekRequest(0);
    uint8_t reply[64];
    for (auto _ : state)
        CompareRounds(
            state, [&](int k) { return raw.RoundTrip(11, 23, k); },
            [&](int k) {
                for (int i = 0; i < k; ++i) {
                    WriteAll(client, request.data(), request.size());
                    ReadAll(client, reply, 23);
                }
            });
    client->close(&client);
    host.join();
}
BENCHMARK(BM_PeekTcpAgainstRaw)->Iterations(1)->Unit(benchmark::kMillisecond);

// An open device through the public interface: in-process, or over TCP to a host thread.
struct Device {
    explicit Device(bool tcp) {
        std::string dir = clientfixture::TempDir();
        port = tcp ? NextPort() : 0;
        std::string dev = clientfixture::WriteDeviceFile(dir, "TIMER", port);
        if (tcp) host = std::thread([this] { HostRun(port, nullptr, true); });
        std::vector<char> path(dev.begin(), dev.end());
        path.push_back('\0');
        for (int i = 0; i < 500; ++i) {
            if (!HAP_Open(&id, tcp ? "DummyTcp" : "Dummy", path.data())->iserror) break;
            usleep(10000);
        }
        HAP_StartServer(id);
    }
    ~Device() {
        HAP_Close(&id);
        if (host.joinable()) host.join();
    }
    int port;
    std::thread host;
    Haptic_ID *id = nullptr;
};

void BM_GetPos(benchmark::State &state) {
    const bool tcp = state.range(0);
    Device d(tcp);
    float pos[3];
    std::unique_ptr<RawEcho> raw;
    if (tcp) raw = std::make_unique<RawEcho>(std::vector<std::pair<size_t, size_t>>{{11, 23}});
    for (auto _ : state) {
        if (!tcp) {
            benchmark::DoNotOptimize(HAP_GetPos(d.id, pos));
            continue;
        }
        CompareRounds(
            state, [&](int k) { return raw->RoundTrip(11, 23, k); },
            [&](int k) {
                for (int i = 0; i < k; ++i) HAP_GetPos(d.id, pos);
            });
    }
}
BENCHMARK(BM_GetPos)->ArgName("tcp")->Arg(0);
BENCHMARK(BM_GetPos)->ArgName("tcp")->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PutForce(benchmark::State &state) {
    const bool tcp = state.range(0);
    Device d(tcp);
    HAP_Handle h = nullptr;
    const float f[3] = {0.1f, 0.1f, 0.1f}, t[3] = {-1, -1, -1};
    HAP_PutForce(d.id, &h, f, t);
    std::unique_ptr<RawEcho> raw;
    // Two pokes of three floats: 23-byte requests, 4-byte acknowledgements.
    if (tcp) raw = std::make_unique<RawEcho>(std::vector<std::pair<size_t, size_t>>{{23, 4}});
    for (auto _ : state) {
        if (!tcp) {
            benchmark::DoNotOptimize(HAP_PutForce(d.id, &h, f, t));
            continue;
        }
        CompareRounds(
            state, [&](int k) { return 2 * raw->RoundTrip(23, 4, 2 * k); },
            [&](int k) {
                for (int i = 0; i < k; ++i) HAP_PutForce(d.id, &h, f, t);
            });
    }
}
BENCHMARK(BM_PutForce)->ArgName("tcp")->Arg(0);
BENCHMARK(BM_PutForce)->ArgName("tcp")->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
