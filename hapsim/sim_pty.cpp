// Pseudo-terminal and link.
#include "hapsim/sim_pty.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Creates the pseudo-terminal that stands in for a serial port and keeps a symlink to it. Open
// comes first, as it sets the master and the path; HoldLine then opens the slave at that path and
// watches it, and TakeClose uses both descriptors to reset the line after a close. Descriptors
// start at -1, so the destructor closes just those that were opened, also after a failure halfway.
SimPty::~SimPty() {
    if (watch_ >= 0) ::close(watch_);
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

bool SimPty::HoldLine(std::string *error) {
    // Open has closed its own slave descriptor by now, so that close comes before the watch and is
    // not taken for the host's.
    slave_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (slave_ < 0 || watch_ < 0 ||
        inotify_add_watch(watch_, path_.c_str(), IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
        *error = "cannot watch " + path_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool SimPty::TakeClose() {
    alignas(inotify_event) char events[1024];
    bool closed = false;
    // Reading until the non-blocking descriptor runs dry merges several closes into one report.
    // The events themselves need no parsing, as the watch asks for closes alone.
    for (ssize_t n; (n = ::read(watch_, events, sizeof events)) > 0;) closed = true;
    if (closed) {
        ioctl(slave_, TIOCNXCL);
        // Input as seen from the slave is what was written to the master, so this drops unread
        // replies and not the host's own bytes.
        tcflush(slave_, TCIFLUSH);
    }
    return closed;
}

bool SimPty::Open(std::string *error) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) {
        *error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) {
        *error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    path_ = name;
    // The line discipline belongs to the slave: raw mode set once here stays for every opener, so
    // replies are never echoed or translated before the host sets its own mode.
    int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
        return false;
    }
    termios tio{};
    tcgetattr(slave, &tio);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    const bool raw = tcsetattr(slave, TCSANOW, &tio) == 0;
    ::close(slave);
    if (!raw) {
        *error = std::string("cannot set raw mode on ") + name;
        return false;
    }
    int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    return true;
}

bool MakeLink(const std::string &link, const std::string &target, std::string *error) {
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a stale link to a vanished
    // terminal as missing, and symlink would then fail.
    if (lstat(link.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            *error = "--link " + link + " exists and is not a symbolic link";
            return false;
        }
        ::unlink(link.c_str());
    }
    if (::symlink(target.c_str(), link.c_str()) != 0) {
        *error = "cannot make the link " + link + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void RemoveLink(const std::string &link, const std::string &target) {
    char to[512];
    // readlink adds no terminator, so one byte is kept free for it.
    ssize_t n = ::readlink(link.c_str(), to, sizeof to - 1);
    if (n < 0) return;
    to[n] = '\0';
    if (target == to) ::unlink(link.c_str());
}
