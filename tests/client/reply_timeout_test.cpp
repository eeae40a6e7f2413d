// A host that stops answering: the client's reply time-out, the connection it marks broken, and
// the keepalive probes on the client's socket.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/zandrel.h"
#include "protocol/llc_socket.h"
#include "tests/support/client_fixture.h"

namespace {

using namespace clientfixture;

// A loopback listener that never accepts: the kernel completes the connection, nobody answers.
class SilentListener {
  public:
    // The address leaves the port at 0, so the kernel picks a free one, and getsockname reads it
    // back after bind. If a step fails, port_ stays 0, which is why the tests first assert a port
    // above 0.
    SilentListener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 4) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { close(fd_); }
    int port() const { return port_; }

  private:
    int fd_ = -1, port_ = 0;
};

class ReplyTimeout : public ::testing::Test {
  protected:
    // Set before the test opens its connection; the 300 here is the number the expected messages
    // quote.
    void SetUp() override { setenv("ZANDREL_REPLY_TIMEOUT_MS", "300", 1); }
    void TearDown() override {
        HAP_Close(&id_);
        // The guard matters beyond tidiness: kill with -1 would signal every process this one may
        // signal.
        if (host_ > 0) {
            // A stopped process does not act on SIGTERM until it is continued, so without this the
            // waitpid below could wait forever when a test ends between stop and continue.
            kill(host_, SIGCONT);
            kill(host_, SIGTERM);
            waitpid(host_, nullptr, 0);
        }
        unsetenv("ZANDREL_REPLY_TIMEOUT_MS");
    }
    HAP_Status *OpenOverTcp(int port) {
        std::string dev = WriteDeviceFile(TempDir(), "TIMER", port);
        return HAP_Open(&id_, "DummyTcp", dev.data());
    }

    Haptic_ID *id_ = nullptr;
    pid_t host_ = -1;
};

TEST_F(ReplyTimeout, ServerThatNeverAnswersFailsTheOpen) {
    SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    HAP_Status *s = OpenOverTcp(silent.port());
    EXPECT_EQ(s->iserror, 1);
    EXPECT_EQ(s->number, 12561);
    // The text reads from the inside out: the call that failed comes first, then the callers it
    // passed through.
    EXPECT_STREQ(s->description,
                 "ZDC_GetPacket(No reply from the server within 300 ms) :From ZDC_Connect  :from HAP_Open");
    EXPECT_EQ(id_, nullptr);
}

TEST_F(ReplyTimeout, StoppedHostTimesOutAndTheConnectionStaysBroken) {
    const int port = LLC_SocketFreePort();
    ASSERT_GT(port, 0);
    host_ = fork();
    if (host_ == 0) {
        std::string p = std::to_string(port);
        execl(ZANDREL_HAPHOST, "haphost", "--port", p.c_str(), static_cast<char *>(nullptr));
        // Reached only if execl fails. _exit leaves the forked copy without running the test
        // program's exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    HAP_Status *s = nullptr;
    // Up to 500 tries with 10 ms between them, so about 5 seconds of pauses before the test gives
    // up.
    for (int i = 0; i < 500; ++i) { // the host may not listen yet
        s = OpenOverTcp(port);
        if (!s->iserror) break;
        usleep(10000);
    }
    ASSERT_EQ(s->iserror, 0) << s->description;
    ASSERT_EQ(HAP_StartServer(id_)->iserror, 0);
    float pos[3];
    // An answered read first, so the failure after it can only come from stopping the host.
    ASSERT_EQ(HAP_GetPos(id_, pos)->iserror, 0);
    // A stopped process keeps its socket open and the kernel still accepts bytes for it, so the
    // request goes out and only the reply is missing.
    ASSERT_EQ(kill(host_, SIGSTOP), 0);
    s = HAP_GetPos(id_, pos);
    EXPECT_EQ(s->number, 12561);
    EXPECT_EQ(std::string(s->description).rfind("ZDC_GetPacket(No reply from the server within 300 ms)", 0),
              0u)
        << s->description;
    ASSERT_EQ(kill(host_, SIGCONT), 0); // the late reply must not be taken for the next request's
    s = HAP_GetPos(id_, pos);
    // The number moves from 12561 to 12562 and the failing call from ZDC_GetPacket to
    // ZDC_SendPacket: the request is refused at sending, although the host is running again.
    EXPECT_EQ(s->number, 12562);
    EXPECT_EQ(std::string(s->description)
                  .rfind("ZDC_SendPacket(Connection broken: a reply did not come within 300 ms)", 0),
              0u)
        << s->description;
    // A broken connection must still close without error and clear the pointer.
    EXPECT_EQ(HAP_Close(&id_)->iserror, 0);
    EXPECT_EQ(id_, nullptr);
}

TEST(ClientSocket, KeepaliveProbesAreOn) {
    SilentListener silent;
    ASSERT_GT(silent.port(), 0);
    int s = LLC_SocketConnect("127.0.0.1", silent.port());
    ASSERT_GE(s, 0);
    int on = 0, idle = 0;
    socklen_t length = sizeof on;
    EXPECT_EQ(getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, &length), 0);
    EXPECT_EQ(on, 1);
    // getsockopt overwrites the length with the size it returned, so it is set anew for each
    // option.
    length = sizeof idle;
    EXPECT_EQ(getsockopt(s, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &length), 0);
    EXPECT_GT(idle, 0);
    // The value is in seconds. Linux defaults to 7200, so a value of at most 10 shows that the
    // client sets its own.
    EXPECT_LE(idle, 10);
    LLC_SocketClose(s);
}

} // namespace
