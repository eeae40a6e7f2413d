// The server error record: how server operations report failures, and when the record blocks the servo.
#pragma once

#include <cstdint>

// Appends a printf-style message to the record. The first non-zero number sticks unless a later
// error-class number replaces it. The text is cut at the record's bound, keeping the earliest messages.
void RecordServerError(uint16_t number, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Empties the record, its number too.
void ClearServerError();

// A number whose remainder modulo 1000 is below 500 is an error; 500 and above a warning.
constexpr bool IsErrorNumber(uint32_t number) { return number % 1000 < 500; }

// True while the record holds an error (not a warning): such an error blocks the servo tick.
bool ServerErrorPending();
