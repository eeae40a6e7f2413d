// One poll loop over the pseudo-terminal, the control inputs and the signals. A force packet is
// answered within the pass that reads it, with one write and no allocation.
#include "hapsim/sim_loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "hapsim/sim_child.h"
#include "hapsim/sim_control.h"
#include "hapsim/sim_log.h"
#include "hapsim/sim_record.h"

namespace {

constexpr int kHangupProbeMs = 5; // how often a closed line is looked at for the host's return
constexpr double kRecordFlushSeconds = 0.2;
constexpr int kChildGraceMs = 5000; // after forwarding the end to the command, before killing it

class Loop {
  public:
    explicit Loop(const SimLoopParts &parts) : p_(parts), sink_(parts.device->faults) {}

    int Run() {
        double lastFlush = MonotonicSeconds();
        double killAt = kNever;
        bool asked = false;
        while (true) {
            const double now = MonotonicSeconds();
            if (ending_ && p_.child < 0) return exitStatus_;
            if (ending_ && p_.child > 0 && !asked) {
                if (forward_ > 0) kill(p_.child, forward_);
                asked = true;
                killAt = now + kChildGraceMs / 1000.0;
            }
            if (p_.child > 0 && now >= killAt) {
                SimLog("the command did not end; killing it");
                kill(p_.child, SIGKILL);
                killAt = kNever;
            }
            if (now >= p_.protocol->NextDeadline()) {
                p_.protocol->Expire(now);
                if (p_.file) p_.file->Serve();
            }
            if (p_.device->record && now - lastFlush >= kRecordFlushSeconds) {
                p_.device->record->Flush();
                lastFlush = now;
            }

            pollfd fds[6];
            int n = 0, iMaster = -1, iSignal, iControl = -1, iStdin = -1, iWatch = -1, iFile = -1;
            if (p_.pty && p_.pty->CloseWatch() >= 0) {
                iWatch = n;
                fds[n++] = {p_.pty->CloseWatch(), POLLIN, 0};
            }
            const bool stalled = now < p_.device->faults.stallUntil;
            if (p_.pty && !hungUp_ && !stalled) {
                iMaster = n;
                fds[n++] = {p_.pty->Master(), POLLIN, 0};
            }
            if (p_.file) {
                iFile = n;
                fds[n++] = {p_.file->Fd(), POLLIN, 0};
            }
            iSignal = n;
            fds[n++] = {p_.signalFd, POLLIN, 0};
            if (p_.controlFd >= 0) {
                iControl = n;
                fds[n++] = {p_.controlFd, POLLIN, 0};
            }
            if (stdinOpen_) {
                iStdin = n;
                fds[n++] = {STDIN_FILENO, POLLIN, 0};
            }
            double wake = std::min(p_.protocol->NextDeadline(), killAt);
            if (p_.device->record) wake = std::min(wake, lastFlush + kRecordFlushSeconds);
            if (stalled) wake = std::min(wake, p_.device->faults.stallUntil);
            int timeout = -1;
            if (wake != kNever) timeout = std::max(0, static_cast<int>(std::ceil((wake - now) * 1000)));
            if (hungUp_ && (timeout < 0 || timeout > kHangupProbeMs)) timeout = kHangupProbeMs;
            int ready = poll(fds, static_cast<nfds_t>(n), timeout);
            if (ready < 0 && errno != EINTR) {
                SimLog("poll failed");
                return 1;
            }
            if (hungUp_) ProbeHangup();
            if (ready <= 0) continue;
            // Control lines before the host's bytes: a line written before a packet acts on it.
            if (fds[iSignal].revents) Signals();
            if (iControl >= 0 && (fds[iControl].revents & POLLIN)) Control(p_.controlFd, controlLines_);
            if (iStdin >= 0 && fds[iStdin].revents) {
                if (!Control(STDIN_FILENO, stdinLines_)) stdinOpen_ = false;
            }
            // A close before bytes of the host's next session.
            if (iWatch >= 0 && fds[iWatch].revents && p_.pty->TakeClose()) p_.protocol->HostClosed();
            if (iMaster >= 0 && fds[iMaster].revents) Host(fds[iMaster].revents);
            if (iFile >= 0 && fds[iFile].revents) p_.file->Serve();
        }
    }

  private:
    // The host's bytes: runs per force packet, so nothing here allocates or logs per packet.
    void Host(short revents) {
        if (revents & POLLIN) {
            ssize_t got = ::read(p_.pty->Master(), in_, sizeof in_);
            if (got > 0) {
                hostOpen_ = true;
                const double now = MonotonicSeconds();
                sink_.Clear();
                p_.protocol->Receive(in_, static_cast<size_t>(got), now, sink_);
                if (sink_.Size() > 0 && now >= p_.device->faults.silentUntil)
                    Send(sink_.Data(), sink_.Size());
                return;
            }
            if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
        }
        // EIO or a hangup: the host closed its end. Polling a closed end would spin, so it is probed.
        if (revents & (POLLHUP | POLLERR | POLLIN)) {
            hungUp_ = true;
            if (hostOpen_) p_.protocol->HostClosed();
            hostOpen_ = false;
        }
    }

    void ProbeHangup() {
        pollfd fd{p_.pty->Master(), POLLIN, 0};
        if (poll(&fd, 1, 0) >= 0 && !(fd.revents & POLLHUP)) {
            hungUp_ = false;
            hostOpen_ = true;
        }
    }

    // A line that takes no more bytes loses the rest, as a serial line would overrun.
    void Send(const uint8_t *bytes, size_t count) {
        while (count > 0) {
            ssize_t n = ::write(p_.pty->Master(), bytes, count);
            if (n > 0) {
                bytes += n;
                count -= static_cast<size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return;
            }
        }
    }

    void Signals() {
        signalfd_siginfo info;
        while (::read(p_.signalFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo == SIGCHLD) {
                Reap();
            } else if (!ending_) {
                ending_ = true;
                // A signal from the terminal (sent by the kernel) reached the command as well;
                // one from a process is passed on, as xvfb-run and timeout do. A sender in another
                // PID namespace shows no pid, so the pid cannot tell the two apart.
                forward_ = info.ssi_code == SI_KERNEL ? 0 : static_cast<int>(info.ssi_signo);
                if (p_.child < 0) exitStatus_ = 0;
            } else if (p_.child > 0) {
                kill(p_.child, SIGKILL); // asked twice
            }
        }
    }

    void Reap() {
        if (p_.child <= 0) return;
        int status;
        pid_t r = waitpid(p_.child, &status, WNOHANG);
        if (r == p_.child) {
            exitStatus_ = CommandExitStatus(status);
            p_.child = -1;
            ending_ = true;
            char event[64];
            if (WIFSIGNALED(status))
                std::snprintf(event, sizeof event, "command-signal %d", WTERMSIG(status));
            else
                std::snprintf(event, sizeof event, "command-exit %d", exitStatus_);
            RecordEvent(event);
        }
    }

    void RecordEvent(const char *what) {
        SimDevice &d = *p_.device;
        if (d.record) d.record->Event(MonotonicSeconds() - d.startTime, d.physics, d.toggles, what);
    }

    // False at end of input.
    bool Control(int fd, ControlLines &lines) {
        char bytes[512];
        ssize_t got = ::read(fd, bytes, sizeof bytes);
        if (got == 0) return false;
        if (got < 0) return errno == EAGAIN || errno == EINTR;
        const double now = MonotonicSeconds();
        lines.Feed(bytes, static_cast<size_t>(got), [&](const char *line) {
            ControlOutcome o = ApplyControlLine(line, *p_.device, now);
            if (o.fault) RecordEvent((std::string("fault ") + line).c_str());
            if (o.garbage > 0) {
                uint8_t noise[4096];
                const size_t n = std::min(sizeof noise, static_cast<size_t>(o.garbage));
                LineNoise(noise, n);
                if (p_.pty && !hungUp_) Send(noise, n);
            }
            if (o.quit && !ending_) {
                ending_ = true;
                if (p_.child < 0) exitStatus_ = 0;
            }
        });
        return true;
    }

    SimLoopParts p_;
    ReplySink sink_;
    uint8_t in_[4096];
    ControlLines controlLines_, stdinLines_;
    bool hungUp_ = false;
    bool hostOpen_ = false; // the host has the line open (a hangup before its first open is no news)
    bool stdinOpen_ = p_.readStdin;
    bool ending_ = false;
    int forward_ = SIGTERM; // the signal that asks the command to end; 0 when it has it already
    int exitStatus_ = 0;
};

} // namespace

int RunSimLoop(const SimLoopParts &parts) {
    auto loop = std::make_unique<Loop>(parts); // large buffers: kept off the stack
    return loop->Run();
}
