// The shared configuration-line tokenizer and C-locale number reading.
#include "servo/line_tokens.h"

#include <cstdlib>
#include <cstring>

char *NextToken(char *&cursor, const char *separators) {
    cursor += std::strspn(cursor, separators);
    if (*cursor == '\0') return nullptr;
    char *token = cursor;
    cursor += std::strcspn(cursor, separators);
    // The separator becomes the token's NUL and is stepped over; at the line's end the cursor
    // stays on the NUL, so the next call returns nullptr.
    if (*cursor != '\0') *cursor++ = '\0';
    return token;
}

LineTokens::LineTokens(const char *line) : text_(line ? line : "") {
    char *cursor = text_.data();
    key = NextToken(cursor, kKeySeparators);
    if (!key) return;
    // Only the first value also ends at ':', so "K: 1:2 3:4" gives "1", "2" and "3:4".
    for (const char *separators = kKeySeparators; count < kMaxLineValues; separators = kValueSeparators) {
        const char *v = NextToken(cursor, separators);
        if (!v) break;
        values[count++] = v;
    }
}

ClassicNumbers::ClassicNumbers() {
    // Created once and kept; uselocale switches only the calling thread, and a failed newlocale
    // leaves its locale alone.
    static locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (classic) previous_ = uselocale(classic);
}

ClassicNumbers::~ClassicNumbers() {
    if (previous_) uselocale(previous_);
}

double LineNumber(const char *text) {
    ClassicNumbers numbers;
    return std::strtod(text, nullptr);
}

long LineInteger(const char *text) {
    ClassicNumbers numbers;
    return std::strtol(text, nullptr, 10);
}
