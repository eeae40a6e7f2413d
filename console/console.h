// The console service: single keys from standard input, for the test program and for the socket
// server's wait. The only place that changes the terminal's modes.
#pragma once

// What the key calls return besides a key (a byte 1 .. 255; a NUL byte is no key).
constexpr int kConsoleNoKey = 0;    // nothing arrived in the time given
constexpr int kConsoleEnd = -1;     // standard input ended (end of a pipe, a hung-up terminal)
constexpr int kConsoleStopped = -2; // SIGINT or SIGTERM arrived (see ConsoleCatchStopSignals)

// Puts a terminal on standard input into single-key mode: no line editing, no echo. The terminal's
// modes are restored by ConsoleRestore, at exit, and on a second stop signal. Standard input that is
// not a terminal (a pipe, a file) is read as it is, one byte a key.
void ConsoleKeysBegin();
// Gives the terminal its modes back; safe to call from a signal handler and more than once.
void ConsoleRestore();

// Waits up to timeoutMs (0: only looks, negative: no limit) for one key and reads it.
int ConsoleGetKey(int timeoutMs);
// Drops keys typed ahead on a terminal. Input from a pipe is kept: a script's keys are all meant.
void ConsoleDiscardPending();

// SIGINT and SIGTERM no longer end the program at once: the first one is recorded and wakes any key
// wait (kConsoleStopped), so the program can make its device safe; a second one restores the
// terminal and ends the program the default way.
void ConsoleCatchStopSignals();
// The stop signal received, 0 if none.
int ConsoleStopSignal();

// Standard input watched for a key while a program waits for something else: while it lives, a
// terminal of a foreground program is out of line mode (so one key, not a whole line, wakes a poll
// on fd()) and a key pressed is left unread. fd() is -1 when standard input is not such a terminal.
class ConsoleKeyWatch {
  public:
    ConsoleKeyWatch();
    ~ConsoleKeyWatch();
    ConsoleKeyWatch(const ConsoleKeyWatch &) = delete;
    ConsoleKeyWatch &operator=(const ConsoleKeyWatch &) = delete;

    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    bool restore_ = false;
};
