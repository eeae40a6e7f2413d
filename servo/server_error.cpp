// The server error record of PF_ALL.
#include "servo/server_error.h"

#include <cstdarg>
#include <cstdio>

#include "servo/pf_server.h"

void RecordServerError(uint16_t number, const char *format, ...) {
    PF_Server &s = PF_ALL;
    uint32_t room = kServerErrorTextMax - s.errorLength;
    if (room > 0) {
        va_list args;
        va_start(args, format);
        int n = vsnprintf(s.errorText + s.errorLength, room + 1, format, args);
        va_end(args);
        if (n > 0) s.errorLength += static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room;
    }
    s.errorFlag = 1;
    if (number != 0 && (s.errorNumber == 0 || IsErrorNumber(number))) s.errorNumber = number;
}

void ClearServerError() {
    // The number goes with the messages: a later warning reports its own number, not this one's.
    PF_ALL.errorNumber = 0;
    PF_ALL.errorText[0] = '\0';
    PF_ALL.errorLength = 0;
    PF_ALL.errorFlag = 0;
}

bool ServerErrorPending() { return PF_ALL.errorFlag && IsErrorNumber(PF_ALL.errorNumber); }
