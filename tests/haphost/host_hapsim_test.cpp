// haphost serving the simulated joystick to a client in another process: whether the client dies,
// falls silent past the dead-man limit or the host is stopped by a signal, the last force the
// device receives is zero. Also the address the host says it listens on, and the key that ends
// its wait for a client.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "client/zandrel.h"
#include "protocol/llc_socket.h"
#include "tests/support/client_fixture.h"
#include "tests/support/hapsim_fixture.h"
#include "tests/support/pty_program.h"

namespace {

enum class Fault { kClientKilled, kHostTerminated, kClientSilent };

constexpr int kDeadmanMs = 300;

// The host may open the simulator's pseudo-terminal only because the test adds it.
pid_t StartHost(int port, const std::string &pty, bool deadman) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string p = std::to_string(port), ms = std::to_string(kDeadmanMs);
        if (deadman)
            execl(ZANDREL_HAPHOST, "haphost", "--port", p.c_str(), "--allow-port", pty.c_str(), "--deadman",
                  ms.c_str(), static_cast<char *>(nullptr));
        else
            execl(ZANDREL_HAPHOST, "haphost", "--port", p.c_str(), "--allow-port", pty.c_str(),
                  static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

// The client: opens the joystick through the host, pushes 1 N m on both axes, says so on the pipe,
// then waits to be killed.
[[noreturn]] void Client(const std::string &deviceFile, int ready) {
    Haptic_ID *id = nullptr;
    std::string file = deviceFile; // HAP_Open edits the path in place
    // Up to 500 tries 10 ms apart, so the host has at least 5 s to start listening.
    for (int i = 0; i < 500 && !id; ++i) {
        HAP_Open(&id, "JoyTcp", file.data());
        if (!id) usleep(10000); // the host may not listen yet
    }
    // Any early exit closes the pipe with nothing written, which the parent reads as a client that
    // never pushed.
    if (!id || HAP_StartServer(id)->iserror) _exit(2);
    HAP_Handle force = nullptr;
    const float values[2] = {1.0f, 1.0f}, times[2] = {-1.0f, -1.0f};
    if (HAP_PutForce(id, &force, values, times)->iserror || HAP_RestartEffect(id, &force)->iserror) _exit(3);
    // Gives the force time to reach the device before the parent is told to go on, so the
    // recording holds rows with the push.
    usleep(300000);
    if (write(ready, "x", 1) != 1) _exit(4);
    for (;;) pause();
}

// A device file in a fresh folder naming the joystick as served by a host on port.
std::string HostDevices(int port) {
    const std::string file = clientfixture::TempDir() + "/HAPTIC.DEV";
    clientfixture::WriteFile(file, "JoyTcp Socket " + std::string(ZANDREL_SOURCE_DIR) +
                                       "/config/zandrel_joystick3.cfg 127.0.0.1 " + std::to_string(port) +
                                       "\n");
    return file;
}

// A row too short to have the column reads as 0.
double Field(const std::vector<std::string> &row, size_t i) {
    return i < row.size() ? std::strtod(row[i].c_str(), nullptr) : 0;
}

class HostOnHapsim : public ::testing::TestWithParam<Fault> {};

TEST_P(HostOnHapsim, LastForceTheDeviceReceivesIsZero) {
    if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
    hapsimfixture::Hapsim sim({"ZandrelJoystick3"}, {.record = true}); // sets ZANDREL_COM1 for the host
    ASSERT_TRUE(sim.Started()) << sim.Log();
    const int port = LLC_SocketFreePort();
    ASSERT_GT(port, 0);
    const std::string file = HostDevices(port);
    const pid_t host = StartHost(port, sim.PtyPath(), GetParam() == Fault::kClientSilent);
    ASSERT_GT(host, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t client = fork();
    if (client == 0) Client(file, pipeFds[1]);
    close(pipeFds[1]);
    char byte = 0;
    const bool pushing = read(pipeFds[0], &byte, 1) == 1;
    close(pipeFds[0]);

    if (GetParam() == Fault::kClientKilled) {
        kill(client, SIGKILL);
        EXPECT_TRUE(sim.WaitForLog("the host closed the line", 10)) << sim.Log();
        kill(host, SIGTERM);
    } else if (GetParam() == Fault::kClientSilent) {
        // The client lives on, holding its force, but sends nothing.
        EXPECT_TRUE(sim.WaitForLog("the host closed the line", 10)) << sim.Log();
        kill(client, SIGKILL);
        kill(host, SIGTERM);
    } else {
        kill(host, SIGTERM);
        EXPECT_TRUE(sim.WaitForLog("the host closed the line", 10)) << sim.Log();
        kill(client, SIGKILL);
    }
    int status = 0;
    waitpid(client, &status, 0);
    waitpid(host, &status, 0);
    ASSERT_TRUE(pushing) << "the client could not start its force; hapsim says: " << sim.Log();
    sim.Stop();

    const auto rows = sim.RecordRows();
    ASSERT_GT(rows.size(), 100u) << sim.Log();
    bool pushed = false;
    for (size_t k = 1; k < rows.size(); ++k) pushed = pushed || Field(rows[k], 1) > 0.5;
    EXPECT_TRUE(pushed) << "the device received the client's force";
    EXPECT_EQ(Field(rows.back(), 1), 0) << "the last force on axis 0";
    EXPECT_EQ(Field(rows.back(), 2), 0) << "the last force on axis 1";
}

INSTANTIATE_TEST_SUITE_P(Faults, HostOnHapsim,
                         ::testing::Values(Fault::kClientKilled, Fault::kHostTerminated,
                                           Fault::kClientSilent),
                         [](const auto &info) {
                             switch (info.param) {
                             case Fault::kClientKilled:
                                 return std::string("ClientKilled");
                             case Fault::kHostTerminated:
                                 return std::string("HostTerminated");
                             default:
                                 return std::string("ClientSilentPastDeadman");
                             }
                         });

// While the device is silent the host's servo waits out the lost reply and resynchronises; a
// client's requests over TCP meanwhile answer from the last state without waiting for it.
TEST(HostRecovery, RequestsDuringSilenceAnswerWithoutWaiting) {
    if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
    hapsimfixture::Hapsim sim({"ZandrelJoystick3"}, {.record = true});
    ASSERT_TRUE(sim.Started()) << sim.Log();
    const int port = LLC_SocketFreePort();
    ASSERT_GT(port, 0);
    const std::string file = HostDevices(port);
    const pid_t host = StartHost(port, sim.PtyPath(), false);
    ASSERT_GT(host, 0);
    Haptic_ID *id = nullptr;
    for (int i = 0; i < 500 && !id; ++i) {
        HAP_Open(&id, "JoyTcp", file.data());
        if (!id) usleep(10000); // the host may not listen yet
    }
    double slowest = -1;
    if (id && !HAP_StartServer(id)->iserror) {
        usleep(300000);
        if (sim.Send("silent 1500")) slowest = hapsimfixture::SlowestGetPos(id, 3.0);
    }
    const bool opened = id != nullptr;
    if (id) HAP_Close(&id);
    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    ASSERT_TRUE(opened) << sim.Log();
    sim.Stop();
    const auto rows = sim.RecordRows();
    double gap = 0;
    for (size_t k = 2; k < rows.size(); ++k) gap = std::max(gap, Field(rows[k], 0) - Field(rows[k - 1], 0));
    std::printf("longest gap between packets %.3f s; slowest HAP_GetPos %.3f ms\n", gap, slowest * 1000);
    EXPECT_GT(gap, 0.9) << "the servo waited for the lost reply";
    ASSERT_GE(slowest, 0) << "a request failed";
    EXPECT_LT(slowest, gap / 4) << "a request waited for the line";
}

// The host names the address it really listens on, whichever way it was chosen.
TEST(HostListening, LogsTheAddressItIsBoundTo) {
    const int port = LLC_SocketFreePort();
    ASSERT_GT(port, 0);
    int err[2];
    ASSERT_EQ(pipe(err), 0);
    const pid_t host = fork();
    if (host == 0) {
        dup2(err[1], 2);
        setenv("ZANDREL_BIND_ADDRESS", "127.0.0.2", 1);
        std::string p = std::to_string(port);
        execl(ZANDREL_HAPHOST, "haphost", "--port", p.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(err[1]);
    std::string log;
    char buffer[256];
    while (log.find('\n') == std::string::npos) {
        ssize_t n = read(err[0], buffer, sizeof buffer);
        if (n <= 0) break;
        log.append(buffer, static_cast<size_t>(n));
    }
    close(err[0]);
    kill(host, SIGTERM);
    int status = 0;
    waitpid(host, &status, 0);
    EXPECT_NE(log.find("waiting for a client on 127.0.0.2 port " + std::to_string(port)), std::string::npos)
        << log;
}

// A key pressed at the terminal ends the host's wait for a client and is taken: the shell that
// started the host does not find it typed on its next line.
TEST(HostWaiting, KeyThatEndsTheWaitIsNotLeftForTheShell) {
    if (!hapsimfixture::HavePseudoTerminals()) GTEST_SKIP() << "no pseudo-terminals here";
    const int port = LLC_SocketFreePort();
    ASSERT_GT(port, 0);
    ptyprogram::PtyProgram shell;
    ASSERT_TRUE(shell.Start("/bin/bash", {"-c",
                                          "\"$0\" --port \"$1\"; echo \"status $?\"; "
                                          "IFS= read -r -s -n 1 -t 1 left; echo \"left [$left]\"",
                                          ZANDREL_HAPHOST, std::to_string(port)}));
    ASSERT_TRUE(shell.WaitFor("waiting for a client")) << shell.Screen();
    shell.Send("x");
    EXPECT_TRUE(shell.WaitFor("haphost: key pressed, stopping\n")) << shell.Screen();
    EXPECT_TRUE(shell.WaitFor("status 0\n")) << shell.Screen();
    EXPECT_TRUE(shell.WaitFor("left []\n")) << shell.Screen();
    EXPECT_EQ(shell.Wait(), 0);
}

} // namespace
