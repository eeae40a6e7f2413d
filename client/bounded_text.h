// Copying text into fixed-size fields: cut at the field's size, always terminated.
#pragma once

#include <cstddef>
#include <cstring>

template <size_t N> void CopyBounded(char (&field)[N], const char *text) {
    size_t n = text ? std::strlen(text) : 0;
    if (n >= N) n = N - 1;
    if (n) std::memcpy(field, text, n);
    field[n] = '\0';
}
