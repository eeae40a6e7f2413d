// The serial line: open a terminal device by port name with line settings given as text, set
// baud, DTR and the read time-out, read with a total time-out, write, close. Records nothing in the
// server's error record: every failure is a return code and each driver words its own message.
// The only header of the serial layer; nothing else includes termios.
#pragma once

#include <cstdint>

// Opens the port ("COMn": the path in ZANDREL_COMn if set, else /dev/ttyS(n-1); an absolute path
// under /dev/ as given), exclusively, in raw binary mode, with the read time-out 1000 ms. For a
// remote peer only the ports the host allows open (see port_policy.h). Returns the handle or -1.
int32_t LLC_SerialConnect(const char *port, const char *baud, const char *parity, const char *dataBits,
                          const char *stopBits);
// After a failed LLC_SerialConnect on this thread: "PATH: reason" ("/dev/ttyS0: Permission denied"),
// for the driver's message.
const char *LLC_SerialConnectFailure();
// 1 done; 0 for handle -1 (nothing done); -1 refused (the handle is closed).
int LLC_SerialSetBaud(int32_t handle, const char *baud);
// 1 done; -1 for a state other than 0/1 (handle left open) or refused (handle closed).
int LLC_SerialSetDTR(int32_t handle, uint16_t state);
// Total read time-out per platform read, in ms. 1 done; 0 for handle -1; -1 refused (handle closed).
int LLC_SerialSetTimeout(int32_t handle, uint16_t milliseconds);
// Flag 0 sets the read time-out to 0 (reads return at once); any other flag changes nothing.
void LLC_SerialSetBlocking(int32_t handle, uint16_t flag);
// At most two platform reads towards count bytes: bytes read, or -1 (failure, or nothing arrived).
int LLC_SerialRead(int32_t handle, void *buffer, uint16_t count);
// One platform read: bytes delivered (0 allowed), or -1.
int LLC_SerialReadSome(int32_t handle, void *buffer, uint16_t count);
// Writes all count bytes: count, or -1. A line that takes nothing for a second fails the write,
// and its queued output is discarded.
int LLC_SerialWrite(int32_t handle, const void *buffer, uint16_t count);
// Sleeps 1200 ms, then gives the port back the line settings it had before the open and closes the
// handle, unless it is 0.
void LLC_SerialClose(int32_t handle);

// True when the port names a device the served remote peer may not open, so a configuration line
// naming it can be refused before anything touches the device.
bool LLC_SerialRemoteRefuses(const char *port);

// The termios control flags after the parity word (none/odd/even/mark, any case; other words keep
// the flags). Apart for the tests: a pseudo-terminal keeps no parity to read back.
uint32_t SerialParityFlags(uint32_t cflag, const char *parity);
