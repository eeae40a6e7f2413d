// The socket layer and the socket transports, over real loopback connections.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "protocol/llc_socket.h"
#include "protocol/socket_transport.h"

namespace {

// Keys typed at a terminal running the tests would end the servers' waits.
class DetachedInput : public ::testing::Environment {
  public:
    // The original input lives on under saved_ while descriptor 0 points elsewhere; TearDown needs
    // that copy to put it back.
    void SetUp() override {
        saved_ = dup(STDIN_FILENO);
        int nothing = open("/dev/null", O_RDONLY);
        dup2(nothing, STDIN_FILENO);
        // Descriptor 0 keeps /dev/null open by itself, so the extra descriptor can go.
        close(nothing);
    }
    void TearDown() override {
        dup2(saved_, STDIN_FILENO);
        close(saved_);
    }

  private:
    int saved_ = -1;
};
// The variable exists for its initializer, which registers the environment before main starts the
// tests. GoogleTest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto *const detachedInput =
    ::testing::AddGlobalTestEnvironment(new DetachedInput);

// An LLC_SocketServer on a port the system picks, waiting on its own thread.
class LoopbackServer {
  public:
    // Blocks until the server thread reports a port or gives up, so port() and address() are
    // settled once the constructor returns. A port number of -1 means that the server never
    // listened.
    explicit LoopbackServer(const char *bindAddress = nullptr) {
        std::future<int> port = port_.get_future();
        serving_ = std::async(std::launch::async, [this, bindAddress] {
            // Port 0 leaves the choice to the system; Listening receives the number that was
            // picked.
            int s = LLC_SocketServer(0, bindAddress, Listening, this);
            // Without this a server that fails before it listens would leave the constructor
            // waiting forever. The flag matters because setting a promise twice throws.
            if (!reported_) port_.set_value(-1);
            finished_ = true;
            return s;
        });
        portNumber_ = port.get();
    }
    // The connection has to come before Accepted(), which waits for the server thread: with no
    // client the thread would never return and the destructor would hang.
    ~LoopbackServer() {
        // Still waiting: a connection of our own ends the wait.
        int unblock = finished_ ? -1 : LLC_SocketConnect("127.0.0.1", portNumber_);
        if (Accepted() > 0) LLC_SocketClose(accepted_);
        LLC_SocketClose(unblock);
    }
    // The server thread holds a pointer to this object, so it must stay at its address. Deleting
    // the copies also keeps the compiler from supplying moves.
    LoopbackServer(const LoopbackServer &) = delete;
    LoopbackServer &operator=(const LoopbackServer &) = delete;

    int port() const { return portNumber_; }
    const std::string &address() const { return address_; }

    // The accepted socket once a client connected (0 when the wait was abandoned); the server
    // closes it when it goes.
    int Accepted() {
        // A future gives its value once and is invalid afterwards. The first call waits for the
        // server to return and stores the socket; later calls return the stored value at once.
        if (serving_.valid()) accepted_ = serving_.get();
        return accepted_;
    }
    // Closes the accepted socket now, as a peer that goes away.
    void CloseAccepted() {
        if (Accepted() > 0) LLC_SocketClose(accepted_);
        // Keeps the destructor from closing the same number again, which by then may belong to
        // another descriptor.
        accepted_ = -1;
    }

  private:
    // Runs on the server thread, from inside LLC_SocketServer. The promise must be set last: it
    // releases the constructor, and from then on the test thread may read address_.
    static void Listening(const char *address, int port, void *context) {
        auto *self = static_cast<LoopbackServer *>(context);
        self->address_ = address;
        self->reported_ = true;
        self->port_.set_value(port);
    }

    std::promise<int> port_;
    int portNumber_ = -1;
    std::string address_;
    bool reported_ = false; // the server thread's own
    // Written by the server thread and read by the destructor on the test thread, hence atomic.
    std::atomic<bool> finished_{false};
    // Declared after the promise and the flags the thread uses. Members are destroyed in reverse
    // order, and the future of std::async waits for its thread, so those members outlive the
    // thread.
    std::future<int> serving_;
    int accepted_ = -1;
};

// A port nothing listens on: one the system just gave a server that is gone again.
int ClosedPort() {
    LoopbackServer server;
    // The number is copied before the destructor ends the server. Nothing reserves the port
    // afterwards, so use it right away.
    return server.port();
}

// A write may take part of the data or none of it. If 3 of 7 bytes go out, data moves on by 3 and
// 4 remain; a result of 0 just uses up an attempt. The attempt limit turns a peer that never reads
// into a failure instead of an endless loop.
bool WriteAll(Transport *t, const char *data, size_t length) {
    for (int attempt = 0; length > 0 && attempt < 100000; ++attempt) {
        long sent = t->write(t, reinterpret_cast<const uint8_t *>(data), length);
        if (sent < 0) return false;
        data += sent;
        length -= static_cast<size_t>(sent);
    }
    return length == 0;
}

// Waits for data by passing 1 as the last argument of read. An error or a result of 0 ends the
// loop, and the string is cut to what arrived, so a failed comparison shows the partial text.
std::string ReadExactly(Transport *t, size_t length) {
    std::string got(length, '\0');
    size_t have = 0;
    while (have < length) {
        long n = t->read(t, reinterpret_cast<uint8_t *>(got.data() + have), length - have, 1);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    got.resize(have);
    return got;
}

// Sends the characters without the terminating zero and returns the count the socket took.
long RawWrite(int s, const char *text) { return LLC_SocketWrite(s, text, std::strlen(text)); }

// The counterpart of ReadExactly on a bare socket, so that a transport can be checked against a
// peer that is not a transport.
std::string RawRead(int s, size_t length) {
    std::string got(length, '\0');
    size_t have = 0;
    while (have < length) {
        long n = LLC_SocketRead(s, got.data() + have, length - have);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    got.resize(have);
    return got;
}

// The failure names the address and the reason.
void ExpectConnectFailed(Transport *t, const std::string &description) {
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->status->iserror, 1);
    EXPECT_EQ(t->status->number, 301);
    EXPECT_EQ(std::string(t->status->description), description);
}

// Connects a client transport to a fresh server through host and passes a byte each way.
void ExpectExchangeVia(const char *host) {
    SCOPED_TRACE(host);
    LoopbackServer server;
    Transport *client = nullptr;
    ASSERT_EQ(ZDC_SocketClientCreate(&client, host, server.port()), 1);
    // Waits until the server has returned the connection; the raw reads and writes below need that
    // socket.
    int accepted = server.Accepted();
    ASSERT_GT(accepted, 0);
    EXPECT_TRUE(WriteAll(client, "a", 1));
    EXPECT_EQ(RawRead(accepted, 1), "a");
    EXPECT_EQ(RawWrite(accepted, "b"), 1);
    EXPECT_EQ(ReadExactly(client, 1), "b");
    EXPECT_EQ(client->status->iserror, 0);
    EXPECT_EQ(client->close(&client), 1);
}

// Standard input replaced by a pseudo-terminal with a key already typed on it.
class TypedKey {
  public:
    TypedKey() {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        const char *name = ptsname(master_);
        int terminal = name ? open(name, O_RDWR | O_NOCTTY) : -1;
        if (terminal < 0) return;
        // Saved only once the terminal is open, so a non-negative savedInput_ tells the destructor
        // that standard input was really replaced. The early returns above leave it at -1.
        savedInput_ = dup(STDIN_FILENO);
        dup2(terminal, STDIN_FILENO);
        close(terminal);
        // What is written to the master side arrives as input on the terminal side, now descriptor
        // 0. No newline follows the key.
        ready_ = write(master_, "q", 1) == 1;
    }
    ~TypedKey() {
        if (savedInput_ >= 0) {
            dup2(savedInput_, STDIN_FILENO);
            close(savedInput_);
        }
        // Closed after standard input is restored, so descriptor 0 never refers to a terminal
        // whose master is gone.
        if (master_ >= 0) close(master_);
    }
    TypedKey(const TypedKey &) = delete;
    TypedKey &operator=(const TypedKey &) = delete;

    bool ready() const { return ready_; }

  private:
    int master_ = -1;
    int savedInput_ = -1;
    bool ready_ = false;
};

TEST(LlcSocket, ServerListensOnLoopbackByDefault) {
    // A value set in the developer's shell would otherwise replace the default under test.
    unsetenv("ZANDREL_BIND_ADDRESS");
    LoopbackServer server;
    EXPECT_EQ(server.address(), "127.0.0.1");
    ASSERT_GT(server.port(), 0);
    int client = LLC_SocketConnect("127.0.0.1", server.port());
    ASSERT_GE(client, 0);
    EXPECT_GT(server.Accepted(), 0);
    LLC_SocketClose(client);
}

TEST(LlcSocket, CallerAddressOverridesEnvironment) {
    setenv("ZANDREL_BIND_ADDRESS", "no such address", 1);
    // The variable is not a usable address, so a server that relies on it fails. The next server
    // runs with the variable still set and succeeds through its own argument.
    EXPECT_EQ(LLC_SocketServer(0), -1);
    LoopbackServer server("127.0.0.1");
    EXPECT_EQ(server.address(), "127.0.0.1");
    int client = LLC_SocketConnect("127.0.0.1", server.port());
    EXPECT_GE(client, 0);
    LLC_SocketClose(client);
    // Left in place, it would make later servers without an address of their own fail.
    unsetenv("ZANDREL_BIND_ADDRESS");
}

TEST(LlcSocket, WriteReturnsZeroOnceThePeerStopsReading) {
    LoopbackServer server;
    int client = LLC_SocketConnect("127.0.0.1", server.port());
    ASSERT_GE(client, 0);
    ASSERT_GT(server.Accepted(), 0);
    // A blocking write would wait forever once the buffers are full, since the accepted socket
    // stays open but is never read.
    LLC_SocketBlocking(client, 0);
    char chunk[4096] = {};
    long sent = 1;
    // Offers at most 100000 * 4096 bytes, about 410 MB, and stops at the first result that is not
    // positive. That result must be 0, meaning "not now", and not a negative error.
    for (int i = 0; i < 100000 && sent > 0; ++i) sent = LLC_SocketWrite(client, chunk, sizeof chunk);
    EXPECT_EQ(sent, 0);
    LLC_SocketClose(client);
}

TEST(LlcSocket, WaitReadableReportsWaitingBytes) {
    LoopbackServer server;
    int client = LLC_SocketConnect("127.0.0.1", server.port());
    ASSERT_GE(client, 0);
    int accepted = server.Accepted();
    EXPECT_EQ(LLC_SocketWaitReadable(client, 0), 0);
    EXPECT_EQ(RawWrite(accepted, "w"), 1);
    // Waits without limit, because the byte may still be on its way when the peer's write returns.
    // The timeout of 0 used above only polls.
    EXPECT_EQ(LLC_SocketWaitReadable(client, -1), 1);
    EXPECT_EQ(RawRead(client, 1), "w");
    LLC_SocketClose(client);
    EXPECT_EQ(LLC_SocketWaitReadable(client, 0), -1);
}

TEST(LlcSocket, KeyPressAbandonsTheWait) {
    TypedKey key;
    if (!key.ready()) GTEST_SKIP() << "no pseudo-terminal available";
    // One key was typed, yet the wait below must be abandoned too, so ending a wait must not use
    // the key up.
    EXPECT_EQ(LLC_SocketServer(0), 0);
    Transport placeholder;
    Transport *t = &placeholder; // must be cleared
    // The result 2 tells an abandoned wait from a connection (1) and a failure (0).
    EXPECT_EQ(ZDC_SocketServer(&t, 0, 0), 2);
    EXPECT_EQ(t, nullptr);
}

TEST(SocketTransport, ServerAndClientExchangeBytesBothWays) {
    // The port has to be known beforehand, because the client needs it while ZDC_SocketServer is
    // still waiting.
    int port = ClosedPort();
    auto serving = std::async(std::launch::async, [port] {
        Transport *t = nullptr;
        int result = ZDC_SocketServer(&t, port, 0);
        return std::pair{result, t};
    });
    // The server listens some time after its thread starts; retry until it does.
    Transport *client = nullptr;
    for (int attempt = 0; attempt < 1000; ++attempt) {
        if (ZDC_SocketClientCreate(&client, "127.0.0.1", port) == 1) break;
        // A failed create still hands back a transport, which must be closed before the next try.
        // Closing clears the pointer, so if all 1000 tries fail, client is null at the check after
        // the loop.
        client->close(&client);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(client, nullptr);
    auto [result, server] = serving.get();
    ASSERT_EQ(result, 1);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->connected, 1);
    EXPECT_EQ(server->status->iserror, 0);

    EXPECT_TRUE(WriteAll(client, "request", 7));
    EXPECT_EQ(ReadExactly(server, 7), "request");
    EXPECT_TRUE(WriteAll(server, "the reply", 9));
    EXPECT_EQ(ReadExactly(client, 9), "the reply");

    EXPECT_EQ(client->close(&client), 1);
    EXPECT_EQ(client, nullptr);
    uint8_t byte;
    // The end of the stream counts as an error. A result of 0 is kept for a non-blocking read that
    // finds nothing.
    EXPECT_LT(server->read(server, &byte, 1, 1), 0);
    EXPECT_EQ(server->status->iserror, 1);
    EXPECT_STREQ(server->status->description, "ZDC_SocketServerRead: LLC_SocketRead error");
    EXPECT_EQ(server->close(&server), 1);
    EXPECT_EQ(server, nullptr);
}

TEST(SocketTransport, ServerWithoutListeningSocketFails) {
    setenv("ZANDREL_BIND_ADDRESS", "no such address", 1);
    Transport *t = nullptr;
    EXPECT_EQ(ZDC_SocketServer(&t, 0, 0), 0);
    // Comes before the first ASSERT, so an early return cannot leave the variable set for later
    // tests.
    unsetenv("ZANDREL_BIND_ADDRESS");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->status->iserror, 1);
    EXPECT_EQ(t->status->number, 1);
    EXPECT_EQ(t->connected, 0);
    EXPECT_EQ(t->close(&t), 1);
}

TEST(SocketTransport, DigitHostIsTakenAsAddressBytes) {
    ExpectExchangeVia("127.0.0.1");
    ExpectExchangeVia("127:0:0:001"); // no resolver takes this; only the byte reading does
}

TEST(SocketTransport, HostNameIsResolved) { ExpectExchangeVia("localhost"); }

TEST(SocketTransport, DigitHostOutOfRangeFails) {
    // Read loosely, each would reach the listening server.
    LoopbackServer server;
    for (const char *host : {"127.0.0.257", "127.0.0.1.1"}) {
        SCOPED_TRACE(host);
        Transport *t = nullptr;
        EXPECT_EQ(ZDC_SocketClientCreate(&t, host, server.port()), 0);
        ExpectConnectFailed(t, "Socket connect failed (" + std::string(host) + " port " +
                                   std::to_string(server.port()) + ": address not found)");
        if (t) t->close(&t);
    }
}

TEST(SocketTransport, ConnectToClosedPortFails) {
    Transport *t = nullptr;
    const int port = ClosedPort();
    EXPECT_EQ(ZDC_SocketClientCreate(&t, "127.0.0.1", port), 0);
    ExpectConnectFailed(t, "Socket connect failed (127.0.0.1 port " + std::to_string(port) +
                               ": Connection refused)");
    EXPECT_EQ(t->close(&t), 1);
    EXPECT_EQ(t, nullptr);
}

TEST(SocketTransport, NonBlockingReadWithNothingWaitingReturnsZero) {
    LoopbackServer server;
    Transport *client = nullptr;
    ASSERT_EQ(ZDC_SocketClientCreate(&client, "127.0.0.1", server.port()), 1);
    int accepted = server.Accepted();
    uint8_t buffer[16];
    EXPECT_EQ(client->read(client, buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(client->status->iserror, 0);
    EXPECT_STREQ(client->status->description, "");
    // Back to blocking: the read waits for the byte instead of returning 0.
    EXPECT_EQ(RawWrite(accepted, "z"), 1);
    EXPECT_EQ(ReadExactly(client, 1), "z");
    EXPECT_EQ(client->close(&client), 1);
}

TEST(SocketTransport, PeerCloseFailsTheNextReadAndWrite) {
    LoopbackServer server;
    Transport *client = nullptr;
    ASSERT_EQ(ZDC_SocketClientCreate(&client, "127.0.0.1", server.port()), 1);
    // Collects the accepted socket first, so the close cannot run ahead of the accept.
    server.CloseAccepted();
    uint8_t byte;
    EXPECT_LT(client->read(client, &byte, 1, 1), 0);
    EXPECT_EQ(client->status->iserror, 1);
    EXPECT_EQ(client->status->number, 0);
    EXPECT_STREQ(client->status->description, "ZDC_SocketClientRead: LLC_SocketRead error");
    // The first write after the close may still be taken; the peer's reset fails a later one.
    long sent = 0;
    // The pause gives the peer's reset time to arrive between writes; the loop gives up after 1000
    // tries.
    for (int attempt = 0; attempt < 1000 && sent >= 0; ++attempt) {
        sent = client->write(client, &byte, 1);
        if (sent >= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_LT(sent, 0);
    // Failures append to the description without a separator, so the text of the read still stands
    // before that of the write.
    EXPECT_STREQ(client->status->description, "ZDC_SocketClientRead: LLC_SocketRead error"
                                              "ZDC_SocketClientWrite: LLC_SocketWrite error");
    EXPECT_EQ(client->close(&client), 1);
}

TEST(TransportFail, AppendsWithinTheDescriptionAndKeepsTheNumber) {
    Transport t;
    t.status->number = 7;
    // The append finds its place by the terminating zero, so this relies on a new Transport having
    // a zeroed description.
    std::memset(t.status->description, 'x', 990);
    TransportFail(&t, "0123456789ABCDEF");
    EXPECT_EQ(t.status->iserror, 1);
    EXPECT_EQ(t.status->number, 7);
    EXPECT_EQ(std::strlen(t.status->description), sizeof t.status->description - 1);
    // The field holds 1000 bytes: after 990 characters there is room for 9 more and the
    // terminator, so the 16-character text is cut after "8".
    EXPECT_EQ(std::string(t.status->description + 990), "012345678");
    TransportFail(&t, "more"); // full: nothing more fits, the text stays terminated
    EXPECT_EQ(std::strlen(t.status->description), sizeof t.status->description - 1);
}

} // namespace
