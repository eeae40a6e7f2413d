// Messages the servo tick leaves for the request side, written to standard error only when the
// stream takes them at once.
#include "protocol/tick_messages.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "math/matrix.h"

namespace {

constexpr int kLinesPerReport = 16;

// A message shorter than a pipe's atomic write goes in whole or not at all once poll says the
// stream has room; a terminal or a file always has.
bool WriteNowOrNever(const char *text) {
    pollfd p{STDERR_FILENO, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLOUT)) return false;
    const size_t n = std::strlen(text);
    ssize_t done;
    do {
        done = ::write(STDERR_FILENO, text, n);
    } while (done < 0 && errno == EINTR);
    return done == static_cast<ssize_t>(n);
}

} // namespace

void TickMessagesReport() {
    // A line per refusal as before, a bounded number per call, so a request never writes for long.
    for (int k = 0; k < kLinesPerReport && zandrel::SingularMatricesUnreported() > 0; ++k) {
        if (!WriteNowOrNever("angle_preserving_matrix4_inverseA: singular matrix\n")) return;
        zandrel::SingularMatricesReported(1);
    }
}
