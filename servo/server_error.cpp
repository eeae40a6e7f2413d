// The server error record of PF_ALL, and the deferred record of a thread doing device I/O.
#include "servo/server_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "servo/pf_server.h"

namespace {
thread_local DeferServerErrors *deferred = nullptr;

// Appends formatted text at text + *length, cut at kServerErrorTextMax.
void AppendText(char *text, uint32_t *length, const char *format, va_list args) {
    uint32_t room = kServerErrorTextMax - *length;
    if (room == 0) return;
    int n = vsnprintf(text + *length, room + 1, format, args);
    if (n > 0) *length += static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
}

void TakeNumber(uint16_t number) {
    PF_Server &s = PF_ALL;
    if (number != 0 && (s.errorNumber == 0 || IsErrorNumber(number))) s.errorNumber = number;
}
} // namespace

void RecordServerError(uint16_t number, const char *format, ...) {
    va_list args;
    va_start(args, format);
    if (DeferServerErrors *d = deferred) {
        AppendText(d->text, &d->length, format, args);
        d->flag = true;
        if (number != 0 && IsErrorNumber(number)) d->lastErrorNumber = number;
        if (number != 0 && d->firstNumber == 0) d->firstNumber = number;
    } else {
        PF_Server &s = PF_ALL;
        AppendText(s.errorText, &s.errorLength, format, args);
        s.errorFlag = 1;
        TakeNumber(number);
    }
    va_end(args);
}

void ClearServerError() {
    // The number goes with the messages: a later warning reports its own number, not this one's.
    PF_ALL.errorNumber = 0;
    PF_ALL.errorText[0] = '\0';
    PF_ALL.errorLength = 0;
    PF_ALL.errorFlag = 0;
}

bool ServerErrorPending() {
    if (const DeferServerErrors *d = deferred) return d->Pending();
    return PF_ALL.errorFlag && IsErrorNumber(PF_ALL.errorNumber);
}

void DeferServerErrors::Snapshot() {
    baseFlag_ = PF_ALL.errorFlag != 0;
    baseNumber_ = PF_ALL.errorNumber;
}

void DeferServerErrors::Start() {
    if (started_) return;
    previous_ = deferred;
    deferred = this;
    started_ = true;
}

void DeferServerErrors::Stop() {
    if (!started_) return;
    deferred = previous_;
    started_ = false;
}

bool DeferServerErrors::Pending() const {
    const uint16_t number = lastErrorNumber ? lastErrorNumber : baseNumber_ ? baseNumber_ : firstNumber;
    return (baseFlag_ || flag) && IsErrorNumber(number);
}

void DeferServerErrors::Publish() {
    if (!flag) return;
    PF_Server &s = PF_ALL;
    const uint32_t room = kServerErrorTextMax - s.errorLength;
    const uint32_t n = length < room ? length : room;
    std::memcpy(s.errorText + s.errorLength, text, n);
    s.errorLength += n;
    s.errorText[s.errorLength] = '\0';
    s.errorFlag = 1;
    // Recorded one by one, the last error-class number would have replaced any other, and without
    // one the first number would have stuck where the record had none.
    if (lastErrorNumber != 0)
        s.errorNumber = lastErrorNumber;
    else
        TakeNumber(firstNumber);
    flag = false;
    lastErrorNumber = firstNumber = 0;
    length = 0;
}
