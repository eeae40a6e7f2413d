// Reading the client's text files (device files, configuration and sample files): lines and tokens.
#pragma once

#include <cstddef>
#include <cstdio>

// Lines of these files hold at most 199 characters.
constexpr size_t kTextLineMax = 200;

// The token starting at p (leading separators skipped), copied into out and cut to its capacity;
// returns where the token ended.
const char *Token(const char *p, const char *separators, char *out, size_t capacity);

// Reads one line into buf without its line end; a longer line is cut and the rest of it skipped.
bool ReadLine(FILE *f, char *buf, size_t capacity);
