// The client half of the packet exchange: one request outstanding per connection.
#pragma once

#include <cstdint>

#include "client/haptic_id.h"

// A server that took no byte of a request for about 2 s: the send gave up.
constexpr int32_t kWriteStalled = 12548;

HAP_Status *ZDC_SendPacket(Haptic_ID *id, const uint8_t *packet, uint16_t length);
// Takes the awaited reply. *reply points at it in recvBuf (null after an error reply); *received
// is set to 1 once a whole reply was taken and left alone otherwise.
HAP_Status *ZDC_GetPacket(Haptic_ID *id, int blocking, const uint8_t **reply, int16_t *received);
HAP_Status *ZDC_SendAndGetPacket(Haptic_ID *id, const uint8_t *packet, uint16_t length);

// Builds a request in the connection's sendBuf from a type and payload; returns its length.
uint16_t BuildRequest(Haptic_ID *id, uint8_t type, const void *payload, size_t payloadLength);
// Sends the request in sendBuf and takes its reply blocking (the reply stays in recvBuf).
HAP_Status *ZDC_Exchange(Haptic_ID *id, uint16_t length, const uint8_t **reply);
