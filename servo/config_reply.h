// The answer to a configuration line: written into the caller's buffer, cut at its capacity.
#pragma once

#include <cstddef>
#include <string_view>

// A later answer replaces an earlier one, so a driver's answer to a query of its own key replaces
// the generic answer of the same line.
class ConfigReply {
  public:
    ConfigReply(char *buffer, size_t capacity) : buffer_(buffer), capacity_(buffer ? capacity : 0) {}
    ConfigReply(const ConfigReply &) = delete;
    ConfigReply &operator=(const ConfigReply &) = delete;

    void Put(std::string_view text);
    // printf-style answer; always 1, so a key handler can return it.
    int Answer(const char *format, ...) __attribute__((format(printf, 2, 3)));
    // An answer cut at 199 characters, the most a driver's key answers.
    int AnswerShort(const char *format, ...) __attribute__((format(printf, 2, 3)));

    size_t Length() const { return length_; }
    std::string_view Text() const { return {buffer_, length_}; }

  private:
    char *buffer_;
    size_t capacity_;
    size_t length_ = 0;
};
