// haphost serving the simulated joystick to a client in another process: whether the client dies
// or the host is stopped by a signal, the last force the device receives is zero.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "client/zandrel.h"
#include "protocol/llc_socket.h"
#include "tests/support/client_fixture.h"
#include "tests/support/hapsim_fixture.h"

namespace {

// Which process goes first. The other one is still running at that moment and is ended only after
// the device's line has closed.
enum class Fault { kClientKilled, kHostTerminated };

// The child inherits the environment, including the port variable set by the simulator, so the
// simulator must exist first. _exit ends a child whose exec failed without running the test
// program's exit handlers.
pid_t StartHost(int port) {
    pid_t pid = fork();
    if (pid == 0) {
        std::string p = std::to_string(port);
        execl(ZANDREL_HAPHOST, "haphost", "--port", p.c_str(), static_cast<char *>(nullptr));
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
    const std::string dir = clientfixture::TempDir();
    clientfixture::WriteFile(dir + "/HAPTIC.DEV", "JoyTcp Socket " + std::string(ZANDREL_SOURCE_DIR) +
                                                      "/config/zandrel_joystick3.cfg 127.0.0.1 " +
                                                      std::to_string(port) + "\n");
    const pid_t host = StartHost(port);
    ASSERT_GT(host, 0);
    // Made after the host is forked, so the host holds no copy of the write end that would keep
    // the pipe open.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t client = fork();
    if (client == 0) Client(dir + "/HAPTIC.DEV", pipeFds[1]);
    // With this copy closed the client is the only writer, and the read below returns 0 if it dies
    // instead of blocking.
    close(pipeFds[1]);
    char byte = 0;
    const bool pushing = read(pipeFds[0], &byte, 1) == 1;
    close(pipeFds[0]);

    if (GetParam() == Fault::kClientKilled) {
        kill(client, SIGKILL);
        // The host must notice the lost client and close the line by itself; its SIGTERM is sent
        // only after that wait.
        EXPECT_TRUE(sim.WaitForLog("the host closed the line", 10)) << sim.Log();
        kill(host, SIGTERM);
    } else {
        kill(host, SIGTERM);
        EXPECT_TRUE(sim.WaitForLog("the host closed the line", 10)) << sim.Log();
        kill(client, SIGKILL);
    }
    int status = 0;
    // Both children are reaped before the next ASSERT can leave the test.
    waitpid(client, &status, 0);
    waitpid(host, &status, 0);
    ASSERT_TRUE(pushing) << "the client could not start its force; hapsim says: " << sim.Log();
    sim.Stop();

    const auto rows = sim.RecordRows();
    ASSERT_GT(rows.size(), 100u) << sim.Log();
    bool pushed = false;
    // The client asks for 1 on each axis, so 0.5 tells its push from rest. Without this check a
    // device that never received a force would also end on zero.
    for (size_t k = 1; k < rows.size(); ++k) pushed = pushed || Field(rows[k], 1) > 0.5;
    EXPECT_TRUE(pushed) << "the device received the client's force";
    EXPECT_EQ(Field(rows.back(), 1), 0) << "the last force on axis 0";
    EXPECT_EQ(Field(rows.back(), 2), 0) << "the last force on axis 1";
}

INSTANTIATE_TEST_SUITE_P(Faults, HostOnHapsim,
                         ::testing::Values(Fault::kClientKilled, Fault::kHostTerminated),
                         [](const auto &info) {
                             return info.param == Fault::kClientKilled ? std::string("ClientKilled")
                                                                       : std::string("HostTerminated");
                         });

} // namespace
