// Removing one control instance on request: the device told first when it runs the instance
// natively, then the links from and to it dropped, then its slot released.
#pragma once

#include <cstdint>

// 1, or 0 after recording "Packet_DeInstantiate(Invalid Control %d)" (3006) for an index past the table.
int DeInstantiate(uint16_t index);
