// The hosting loop of haphost, callable from tests: serves the device to TCP clients in turn.
#pragma once

// A client that sends part of a request and then nothing for this long is treated as gone.
constexpr double kStallSeconds = 5.0;

// Serves clients one at a time on the port (bound to bind, default the loopback address) until a
// signal or HostRequestStop; with oneClient, returns after the first client. 0 on a normal end.
int HostRun(int port, const char *bind, bool oneClient);

// Asks the serving loop to stop, as SIGINT does.
void HostRequestStop();

// A connected client that sends nothing for this long is treated as gone: servo stopped, force
// zero, device closed. 0 (the default) never: an idle application may rightly leave a spring running.
void HostSetDeadman(int milliseconds);
