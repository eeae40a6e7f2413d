// The generic configuration keys. Each line of a device's configuration arrives in its own Setup
// packet; a line with values sets server fields or runs a command, a line with only a key asks for
// the key's current value.
#pragma once

#include <cstddef>
#include <string_view>

// The line being parsed, for driver parsers called through DCParse after PFConfigParse (empty when none).
// Valid until the next PFConfigParse.
const char *ConfigCurrentLine();

// A driver parser's answer to a query of one of its keys, for the line being parsed. It replaces
// the generic answer in the Setup reply; a later call replaces an earlier one.
void ConfigAnswer(const char *text);

// The driver's answer for the line being parsed (empty when none); reset by each PFConfigParse.
std::string_view ConfigDriverAnswer();

// True for a key this parser acts on (a whole key such as "Servo", or a record key with its index
// such as "Axis3"); other keys are left to the driver's parser.
bool PFConfigKeyKnown(const char *key);

// Parses one NUL-terminated configuration line. For a query with an answer, writes the answer text
// (no NUL) into answer, at most capacity bytes, and sets *answerLength; otherwise *answerLength = 0.
// Returns 1, or 0 after recording an error. Keeps the line as the current line for DCParse.
// Keys this parser does not know are left to the driver's parser and return 1.
int PFConfigParse(const char *line, char *answer, size_t capacity, size_t *answerLength);
