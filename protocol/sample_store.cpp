// The sample store: named tables of float values that the client loads in chunks of 100.
#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <vector>

#include "protocol/packet_layout.h"
#include "protocol/packet_server.h"
#include "servo/client_budget.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"
#include "servo/staged_work.h"

namespace {
// What a table of that many values holds, its record included.
size_t TableBytes(size_t values) {
    return sizeof(SampleTable) + values * sizeof(float);
}
// Storage the store has let go of, freed with the job after the server lock.
class DroppedTable : public StagedJob {
  public:
    explicit DroppedTable(std::list<SampleTable> &&tables) : tables_(std::move(tables)) {}
    bool Capture() override { return false; }
    void Prepare() override {}
    void Install() override {}

  private:
    std::list<SampleTable> tables_;
};

// A table of a new shape: its block made and zeroed with no lock held, then filled from the table
// it replaces and with the request's own values, and put in place under the lock.
class TableBlock : public StagedJob {
  public:
    TableBlock(const char (&name)[20], uint16_t dim1, uint16_t dim2, uint32_t start,
               std::vector<float> &&values)
        : dim1_(dim1), dim2_(dim2), start_(start), values_(std::move(values)) {
        std::memcpy(name_, name, sizeof name_);
    }
    void Reserve() override { block_.assign(size_t{dim1_} * dim2_, 0.0f); }
    bool Capture() override { return true; }
    void Prepare() override {}
    void Install() override {
        PF_Server &s = PF_ALL;
        SampleTable *table = FindSample(name_);
        if (!table) {
            s.samples.emplace_front();
            table = &s.samples.front();
            std::memcpy(table->name, name_, sizeof name_);
        }
        if (table->dim1 != dim1_ || table->dim2 != dim2_) {
            std::copy_n(table->values.begin(), std::min(block_.size(), table->values.size()), block_.begin());
            table->values.swap(block_); // the old block is freed with the job
            table->dim1 = dim1_;
            table->dim2 = dim2_;
        }
        std::copy(values_.begin(), values_.end(), table->values.begin() + start_);
    }

  private:
    char name_[20];
    uint16_t dim1_, dim2_;
    uint32_t start_;
    std::vector<float> values_, block_;
};

} // namespace

size_t SampleStoreBytes() {
    size_t bytes = 0;
    for (const SampleTable &t : PF_ALL.samples) bytes += TableBytes(t.values.size());
    return bytes;
}

SampleTable *FindSample(const char *name) {
    // Names are compared whole and with case. The pointer leads into the store itself, so it stops
    // being usable once Packet_LoadSample removes that table.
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
            std::list<SampleTable> dropped;
            for (auto it = s.samples.begin(); it != s.samples.end(); ++it)
                if (&*it == table) {
                    dropped.splice(dropped.begin(), s.samples, it);
                    break;
                }
            StageJob(std::make_unique<DroppedTable>(std::move(dropped)));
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
    const uint8_t *values = s.packetIn + 11 + k;
    if (!table || table->dim1 != dim1 || table->dim2 != dim2) {
        // A fresh block of the new size (a shrunk table gives its memory back), made in the
        // request's staged phase; until then the table keeps its old block.
        std::vector<float> chunk(m);
        for (uint32_t i = 0; i < m; ++i) chunk[i] = GetFloat(values + 4 * i, swap);
        StageJob(std::make_unique<TableBlock>(name, static_cast<uint16_t>(dim1), static_cast<uint16_t>(dim2),
                                              start, std::move(chunk)));
        return 1;
    }
    for (uint32_t i = 0; i < m; ++i) table->values[start + i] = GetFloat(values + 4 * i, swap);
    return 1;
}
