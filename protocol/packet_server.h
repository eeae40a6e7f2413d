// The packet server: reads one request from the server transport, handles it, runs a tick under
// the COMM driver, and writes the reply. Hosting programs call StartComm, install a transport
// (ZDC_SocketServer), call CommOnce in a loop and EndComm at the end.
#pragma once

#include "client/zandrel.h"
#include "servo/pf_server.h"

extern "C" {
ZANDREL_EXPORT int StartComm(void);
ZANDREL_EXPORT int CommOnce(void);
ZANDREL_EXPORT int EndComm(void);
}

int Read1Packet();
int Write1Packet();

// CommOnce for a hosting program that waits in the read: the transport's read blocks (up to the
// time-out the program set on it) without the server lock, so the servo ticks on meanwhile. A
// time-out with nothing read returns 1 at once, with no COMM tick and no reply. heard, if given,
// says whether anything came (bytes, the peer's close or a failed read).
int CommOnceWaiting(bool *heard = nullptr);

// True after a request whose framing cannot be trusted (a length below the frame or above the
// receive buffer): the byte stream cannot be resynchronised, so the connection must be dropped.
bool CommConnectionBroken();

// Handlers: each reads its request from packetIn and prepares packetOut. 1, or 0 after recording.
int Packet_Initialize();
int Packet_Setup();
int Packet_Instantiate();
int Packet_DeInstantiate();
int Packet_Poke();
int Packet_Peek();
int Packet_Terminate();
int Packet_Drive();
int Packet_Units();
int Packet_AddDSV();
int Packet_RemoveDSV();
int Packet_LoadSample();
int Packet_StartControl();

// The sample table of that name, or null.
SampleTable *FindSample(const char *name);
// The bytes the sample tables hold against the peer's memory budget.
size_t SampleStoreBytes();
