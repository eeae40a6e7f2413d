// Configuration through the connection: setup lines and files, setup queries and the device
// description they fill.
#pragma once

#include "client/haptic_id.h"

HAP_Status *ZDC_SendSetupLine(Haptic_ID *id, const char *name, const char *value);
HAP_Status *ZDC_SendSetupFile(Haptic_ID *id, const char *fileName);
// Queries one key; the value text goes into value (capacity bytes) and is applied to the connection.
HAP_Status *ZDC_GetSetupData(Haptic_ID *id, const char *name, char *value, size_t capacity);
// Queries the counts, units and every axis record's values into the connection's description.
HAP_Status *ZDC_FetchDeviceInfo(Haptic_ID *id);
// Applies a setup answer (or a client-side setting) to the connection's records.
HAP_Status *ZDC_ApplyAnswer(Haptic_ID *id, const char *name, const char *value);
