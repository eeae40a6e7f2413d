// Splitting a configuration line into its key and values, and reading numbers from it, the same
// way for the generic keys and for every driver's own keys.
#pragma once

#include <clocale>
#include <cstddef>
#include <locale.h>
#include <string>

// The key and the first value also end at ':' so that "Axis0: 2000" reads as "Axis0 2000". Line
// ends separate too: a line read from a file may still carry them, and "Dummy\n" names no driver.
constexpr const char *kKeySeparators = " :,\t\r\n";
constexpr const char *kValueSeparators = " ,\t\r\n";

// A configuration line cut into its key and up to kMaxLineValues values; later values are ignored.
// The tokens point into the object's own copy of the line.
class LineTokens {
  public:
    static constexpr int kMaxLineValues = 13; // the most any key takes ("Limits")

    explicit LineTokens(const char *line);
    LineTokens(const LineTokens &) = delete;
    LineTokens &operator=(const LineTokens &) = delete;

    const char *key = nullptr; // nullptr for an empty line
    const char *values[kMaxLineValues] = {};
    int count = 0;
    bool IsQuery() const { return count == 0; }

  private:
    std::string text_;
};

// Splits the next token off at cursor, like strtok but with the position kept by the caller.
char *NextToken(char *&cursor, const char *separators);

// Numbers are read and answered with a '.' decimal point whatever locale the hosting program set;
// under a ',' locale "2000.5" would read as 2000 and answers would split at the client. Hold one of
// these while reading or printing numbers of a line.
class ClassicNumbers {
  public:
    ClassicNumbers();
    ~ClassicNumbers();
    ClassicNumbers(const ClassicNumbers &) = delete;
    ClassicNumbers &operator=(const ClassicNumbers &) = delete;

  private:
    locale_t previous_ = static_cast<locale_t>(0);
};

// strtod under the C locale: leading number, 0 when there is none.
double LineNumber(const char *text);
// strtol in base 10 under the C locale: leading digits, 0 when there are none.
long LineInteger(const char *text);
