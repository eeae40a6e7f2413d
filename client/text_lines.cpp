// Lines and tokens of the client's text files.
#include "client/text_lines.h"

#include <cstring>

// Cuts text into lines and tokens. What does not fit the buffer is dropped but still consumed, so
// the next call starts at fresh input.
const char *Token(const char *p, const char *separators, char *out, size_t capacity) {
    while (*p && std::strchr(separators, *p)) ++p;
    size_t n = 0;
    while (*p && !std::strchr(separators, *p)) {
        if (n + 1 < capacity) out[n++] = *p;
        ++p;
    }
    out[n] = '\0';
    return p;
}

bool ReadLine(FILE *f, char *buf, size_t capacity) {
    if (!std::fgets(buf, static_cast<int>(capacity), f)) return false;
    size_t n = std::strlen(buf);
    // A last line without a newline also counts as unfinished; the skip loop then stops at EOF.
    bool whole = n > 0 && buf[n - 1] == '\n';
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) buf[--n] = '\0';
    if (!whole) {
        int c;
        while ((c = std::fgetc(f)) != EOF && c != '\n') {
        }
    }
    return true;
}
