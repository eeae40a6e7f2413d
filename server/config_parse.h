// The generic configuration keys. Each line of a device's configuration arrives in its own Setup
// packet; a line with values sets server fields or runs a command, a line with only a key asks for
// the key's current value.
#pragma once

#include <cstddef>

class ConfigReply;
class LineTokens;

// Parses one line, cut into tokens once by the caller, who hands the same tokens to the driver's
// parser (DCParse) next. A query of a generic key answers in reply. Returns 1, or 0 after
// recording an error. Keys this parser does not know are left to the driver's parser and return 1.
int PFConfigParse(const LineTokens &line, ConfigReply &reply);

// What this parser does with a line of the key with values, read now: acts on it (a whole key such
// as "Servo", or a record key such as "Axis3"), passes over it without a word (a record key whose
// index lies outside the records), or leaves it to the driver's parser (kUnknown).
enum class ConfigKeyUse { kUnknown, kRead, kOutsideRecords };
ConfigKeyUse PFConfigKeyUse(const char *key);

// The same for one NUL-terminated line of generic keys: the answer text (no NUL) goes into answer,
// at most capacity bytes, and *answerLength is its length (0 for none).
int PFConfigParse(const char *line, char *answer, size_t capacity, size_t *answerLength);
