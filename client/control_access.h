// Control access inside the client: creating and removing server instances, reading and writing
// their fields by name (queued in batches, or at once), DSV links, start and stop.
#pragma once

#include <cstdint>
#include <string>

#include "client/haptic_id.h"

// Creates an instance of typeCode on the server into *handle, which must be empty.
HAP_Status *ZDC_Instantiate(Haptic_ID *id, HAP_Handle *handle, const char *typeCode);
// Removes the instance and its record and empties *handle.
HAP_Status *ZDCRemoveControl(Haptic_ID *id, HAP_Handle *handle);
HAP_Status *ZDC_StartControl(Haptic_ID *id, HAP_Handle handle);
HAP_Status *ZDC_StopControl(Haptic_ID *id, HAP_Handle handle);

// Peek batch: queue fields, send them in one request, hand the values out in queue order.
HAP_Status *ZDC_PeekAdd(Haptic_ID *id, HAP_Handle handle, const char *name);
HAP_Status *ZDC_PeekSend(Haptic_ID *id);
// *byteLength is 0 and *received 0 when no item was handed out.
HAP_Status *ZDC_PeekGet(Haptic_ID *id, void *values, uint16_t *byteLength, int16_t blocking, int16_t *received);
// Reads one field at once; values must hold the field's packed bytes.
HAP_Status *ZDC_Peek(Haptic_ID *id, HAP_Handle handle, const char *name, uint16_t *byteLength, void *values);

// Poke batch: queue field values and send them in one request.
HAP_Status *ZDC_PokeAdd(Haptic_ID *id, HAP_Handle handle, const char *name, const void *values);
HAP_Status *ZDC_PokeSend(Haptic_ID *id);
// Writes one field at once.
HAP_Status *ZDC_Poke(Haptic_ID *id, HAP_Handle handle, const char *name, const void *values);

// With an empty source, sourceName names a device quantity ("POSITION2", "TIME", ...).
HAP_Status *ZDC_PokeAddDSV(Haptic_ID *id, HAP_Handle dest, const char *destName, HAP_Handle source,
                           const char *sourceName);
HAP_Status *ZDC_PokeRemoveDSV(Haptic_ID *id, HAP_Handle dest, const char *destName);

// Packed bytes of count elements of format from element first on.
HAP_Status *ZDC_GetPeekLen(Haptic_ID *id, const std::string &format, uint16_t first, uint16_t count,
                           uint16_t *byteLength);

// Element index of a name: "desForce2" exactly, "desForce" the first element of that group; -1 if none.
int FindElementIndex(const ClientControl &control, const char *name);

// True when the handle names a control of this connection (a removed or foreign handle does not).
bool ZDC_OwnsHandle(const Haptic_ID *id, HAP_Handle handle);
