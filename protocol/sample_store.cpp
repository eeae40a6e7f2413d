// The sample store: named tables of float values that the client loads in chunks of 100.
#include <algorithm>
#include <cstring>

#include "protocol/packet_layout.h"
#include "protocol/packet_server.h"
#include "servo/client_budget.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace {
// What a table of that many values holds, its record included.
size_t TableBytes(size_t values) {
    return sizeof(SampleTable) + values * sizeof(float);
}
} // namespace

size_t SampleStoreBytes() {
    size_t bytes = 0;
    for (const SampleTable &t : PF_ALL.samples) bytes += TableBytes(t.values.size());
    return bytes;
}

SampleTable *FindSample(const char *name) {
    for (SampleTable &t : PF_ALL.samples)
        if (std::strcmp(t.name, name) == 0) return &t;
    return nullptr;
}

int Packet_LoadSample() {
    PF_Server &s = PF_ALL;
    const int swap = s.swapBytes;
    const uint16_t length = Get16(s.packetIn + 1, swap);
    std::memcpy(s.packetOut, s.acknowledgement, 4);
    s.packetOutLength = 4;
    const uint16_t k = Get16(s.packetIn + 3, swap);
    if (k > kSampleNameMax) {
        RecordServerError(3027, "Packet_LoadSample(Sample name of %d characters; at most 19)", k);
        return 0;
    }
    if (12u + k > length) {
        RecordServerError(3028, "Packet_LoadSample(Packet too short for its name)");
        return 0;
    }
    char name[20] = {};
    std::memcpy(name, s.packetIn + 5, k);
    const uint32_t dim1 = Get16(s.packetIn + 5 + k, swap), dim2 = Get16(s.packetIn + 7 + k, swap);
    const uint32_t start = Get16(s.packetIn + 9 + k, swap);
    const uint32_t product = dim1 * dim2;
    SampleTable *table = FindSample(name);
    if (product == 0) {
        if (table) {
            ClientBudgetRelease(TableBytes(table->values.size()));
            s.samples.remove_if([table](const SampleTable &t) { return &t == table; });
        }
        return 1;
    }
    if (product > 0xFFFF) {
        RecordServerError(3029, "Packet_LoadSample(Sample of %u values; at most 65535)", product);
        return 0;
    }
    // The client's last request for a table of a multiple of 100 values starts at its end and carries none.
    if (start > product) {
        RecordServerError(3030, "Packet_LoadSample(Start %u beyond the table of %u values)", start, product);
        return 0;
    }
    const uint32_t m = product - start < kSampleValuesPerPacket ? product - start : kSampleValuesPerPacket;
    if (11u + k + 4 * m + 1 > length) {
        RecordServerError(3028, "Packet_LoadSample(Packet too short for its %u values)", m);
        return 0;
    }
    // The table's memory counts against the peer's budget before any of it is taken.
    const size_t before = table ? TableBytes(table->values.size()) : 0, after = TableBytes(product);
    if (after > before && !ClientBudgetReserve(after - before, "Packet_LoadSample")) return 0;
    if (after < before) ClientBudgetRelease(before - after);
    if (!table) {
        s.samples.emplace_front();
        table = &s.samples.front();
        std::memcpy(table->name, name, sizeof name);
    }
    if (table->dim1 != dim1 || table->dim2 != dim2) {
        // A fresh block of the new size: a shrunk table gives its memory back.
        std::vector<float> values(product, 0.0f);
        std::copy_n(table->values.begin(), std::min<size_t>(product, table->values.size()), values.begin());
        table->values.swap(values);
        table->dim1 = static_cast<uint16_t>(dim1);
        table->dim2 = static_cast<uint16_t>(dim2);
    }
    const uint8_t *values = s.packetIn + 11 + k;
    for (uint32_t i = 0; i < m; ++i) table->values[start + i] = GetFloat(values + 4 * i, swap);
    return 1;
}
