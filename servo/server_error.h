// The server error record: how server operations report failures, and when the record blocks the servo.
#pragma once

#include <cstdint>

#include "servo/pf_server.h"

// Appends a printf-style message to the record. The first non-zero number sticks unless a later
// error-class number replaces it. The text is cut at the record's bound, keeping the earliest messages.
// On a thread that defers its errors (DeferServerErrors), the message goes to the deferred record.
void RecordServerError(uint16_t number, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Empties the record, its number too.
void ClearServerError();

// A number whose remainder modulo 1000 is below 500 is an error; 500 and above a warning.
constexpr bool IsErrorNumber(uint32_t number) { return number % 1000 < 500; }

// True while the record holds an error (not a warning): such an error blocks the servo tick. On a
// thread that defers its errors, true while the deferred record holds one.
bool ServerErrorPending();

// A record of the thread's own that takes its errors while it does device I/O without the server
// lock (the servo tick), since its driver cannot write the shared record then. Publish, under the
// server lock, appends what was deferred as if it had been recorded there. Runs in the servo tick:
// no allocation.
class DeferServerErrors {
  public:
    DeferServerErrors() = default;
    ~DeferServerErrors() { Stop(); } // anything not published is dropped
    DeferServerErrors(const DeferServerErrors &) = delete;
    DeferServerErrors &operator=(const DeferServerErrors &) = delete;

    // Under the server lock: what the server record holds now, so that ServerErrorPending answers
    // for the record as it will be once the deferred errors are published.
    void Snapshot();
    void Start();   // this thread's errors come here
    void Stop();    // and go to the server record again
    void Publish(); // under the server lock; empties the deferred record
    bool Pending() const;

    // The deferred record, as RecordServerError fills it.
    bool flag = false;
    uint16_t lastErrorNumber = 0; // the last error-class number, which replaces any other
    uint16_t firstNumber = 0;     // the first non-zero number, which sticks where there was none
    uint32_t length = 0;
    char text[kServerErrorTextMax + 1]; // the first length bytes hold the messages; left unset, as
                                        // every tick makes one of these

  private:
    bool baseFlag_ = false;
    uint16_t baseNumber_ = 0;
    DeferServerErrors *previous_ = nullptr;
    bool started_ = false;
};
