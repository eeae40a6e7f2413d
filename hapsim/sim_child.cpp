// Starting the command and taking its exit status.
#include "hapsim/sim_child.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Forks and execs the command, then turns the wait status collected for it into a single number.
// The parent waits on a close-on-exec pipe, so it learns of a failed exec before it hands out the
// pid.
pid_t StartCommand(const std::vector<std::string> &command,
                   const std::vector<std::pair<std::string, std::string>> &environment, const sigset_t &mask,
                   std::string *error) {
    std::vector<char *> argv;
    for (const std::string &a : command) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    // The child reports a failed exec through this pipe; a successful exec closes it unseen.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        *error = std::string("cannot start the command: ") + std::strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *error = std::string("cannot start the command: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // The mask and an ignored SIGPIPE would both survive exec, so they are set for the command
        // here.
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        signal(SIGPIPE, SIG_DFL);
        for (const auto &[name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        execvp(argv[0], argv.data());
        int e = errno;
        ssize_t ignored = ::write(report[1], &e, sizeof e);
        (void)ignored;
        _exit(127);
    }
    ::close(report[1]);
    // The parent's own write end is closed by now; while it stayed open, the read would never see
    // end of file.
    int e = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &e, sizeof e);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // End of file gives n = 0: the exec went through. A whole errno means it failed, and the child
    // is reaped here so that no zombie stays.
    if (n == static_cast<ssize_t>(sizeof e)) {
        int status;
        waitpid(pid, &status, 0);
        *error = "cannot run " + command[0] + ": " + std::strerror(e);
        return -1;
    }
    return pid;
}

int CommandExitStatus(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    // A command ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return 1;
}
