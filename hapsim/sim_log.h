// hapsim's diagnostics: one line each on stderr, prefixed "hapsim: ".
#pragma once

// Not for the reply path: a log line per packet would slow the line down and flood the terminal.
void SimLog(const char *format, ...) __attribute__((format(printf, 1, 2)));
