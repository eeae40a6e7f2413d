// Formatting a configuration line's answer into the caller's buffer.
#include "servo/config_reply.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

void ConfigReply::Put(std::string_view text) {
    length_ = std::min(text.size(), capacity_);
    // A null buffer has capacity 0, so the length is 0 and the copy is skipped.
    if (length_) std::memcpy(buffer_, text.data(), length_);
}

int ConfigReply::Answer(const char *format, ...) {
    va_list args, again;
    va_start(args, format);
    // The measuring pass uses up args, so the printing pass needs its own copy.
    va_copy(again, args);
    int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::vector<char> text(n > 0 ? static_cast<size_t>(n) + 1 : 1, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    // Unlike AnswerShort, an empty or failed format still reaches Put and clears the earlier
    // answer.
    Put({text.data(), n > 0 ? static_cast<size_t>(n) : 0});
    return 1;
}

int ConfigReply::AnswerShort(const char *format, ...) {
    char text[200];
    va_list args;
    va_start(args, format);
    // n is the uncut length: 250 characters return 250, of which text holds 199.
    int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Nothing to say leaves the answer there is.
    if (n > 0) Put({text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1)});
    return 1;
}
