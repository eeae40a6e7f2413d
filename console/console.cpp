// The console service on termios and poll.
#include "console/console.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace {

// The terminal's modes before they were changed; written only while no change is in force.
termios savedModes;
volatile sig_atomic_t modesChanged = 0;
volatile sig_atomic_t stopSignal = 0;
bool inputEnded = false;

// A background job neither owns the keys nor may change the terminal without being stopped.
bool ForegroundTerminal() {
    if (!isatty(STDIN_FILENO)) return false;
    pid_t foreground = tcgetpgrp(STDIN_FILENO);
    return foreground == -1 || foreground == getpgrp();
}

// Applies modes derived from the current ones; true when the terminal was changed.
bool ChangeModes(tcflag_t cleared) {
    termios now;
    if (modesChanged || tcgetattr(STDIN_FILENO, &now) != 0) return false;
    if ((now.c_lflag & cleared) == 0) return false; // already as wanted: nothing to undo later
    termios keys = now;
    keys.c_lflag &= ~cleared;
    keys.c_cc[VMIN] = 1;
    keys.c_cc[VTIME] = 0;
    savedModes = now;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &keys) != 0) return false;
    modesChanged = 1;
    return true;
}

void RestoreAtExit() {
    ConsoleRestore();
}

void OnStopSignal(int signal) {
    if (stopSignal) {
        // The program did not stop after the first one: it may be stuck, so end now.
        ConsoleRestore();
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    stopSignal = signal;
}

} // namespace

void ConsoleKeysBegin() {
    static bool registered = false;
    if (!registered) {
        registered = true;
        std::atexit(RestoreAtExit);
    }
    if (ForegroundTerminal()) ChangeModes(ICANON | ECHO);
}

void ConsoleRestore() {
    if (!modesChanged) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &savedModes);
    modesChanged = 0;
}

int ConsoleGetKey(int timeoutMs) {
    if (inputEnded) return kConsoleEnd;
    for (;;) {
        if (stopSignal) return kConsoleStopped;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        int ready = poll(&p, 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR) continue;
            inputEnded = true;
            return kConsoleEnd;
        }
        if (ready == 0) return kConsoleNoKey;
        unsigned char key = 0;
        ssize_t got = read(STDIN_FILENO, &key, 1);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) { // end of file, or a terminal whose other side is gone (EIO)
            inputEnded = true;
            return kConsoleEnd;
        }
        if (key != 0) return key;
        if (timeoutMs == 0) return kConsoleNoKey;
    }
}

void ConsoleDiscardPending() {
    if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

void ConsoleCatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: a wait in poll or read returns, so the program sees the signal
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

int ConsoleStopSignal() {
    return stopSignal;
}

ConsoleKeyWatch::ConsoleKeyWatch() {
    if (!ForegroundTerminal()) return;
    fd_ = STDIN_FILENO;
    // Echo stays as it is: the key is the program's to read after the wait.
    restore_ = ChangeModes(ICANON);
}

ConsoleKeyWatch::~ConsoleKeyWatch() {
    if (restore_) ConsoleRestore();
}
