// The in-process transport: the client's write hands the request to the server of this process and
// runs CommOnce at once on the caller's thread; the reply is complete before the client reads it.
#pragma once

struct Transport;

// Creates the client end, installs a fresh server end in the server record and restarts the server;
// 1. While another client end is open: 0, *out NULL, and the server untouched; -1 without memory.
int ZDC_InProcessCreate(Transport **out);
