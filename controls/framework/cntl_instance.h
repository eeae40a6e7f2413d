// Control instances: the instance table, peek, poke, start/stop, DSV links and removal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "controls/framework/cntl_type.h"

// Instance state flags.
enum : uint8_t { kStateInUse = 1, kStateRunning = 2, kStateNative = 4 };

// Special DSV sources: values of DSV::source from 0xFFF0; every instance index is below them.
enum : uint16_t {
    kSourceTime = 0xFFF0, // selector 0: time of the tick, 1: its period
    kSourcePosition,
    kSourceVelocity,
    kSourceAcceleration,
    kSourceForce, // the force accumulated in the previous tick
    kSourceToggleState,
    kSourceTogglePressed,
    kSourceToggleReleased,
};
constexpr uint16_t kFirstSpecialSource = kSourceTime;
constexpr uint16_t kLastSpecialSource = kSourceToggleReleased;
constexpr uint16_t kNoInstance = 0xFFFF;

struct DSV {
    uint32_t source;      // instance index or special source
    uint16_t sourceField; // element, or the selector of a special source
    uint32_t dest;
    uint16_t destField;
    char destKind;
    uint16_t destSize;
    char sourceKind; // 'f' for a special source
    uint16_t sourceSize;
};

// The private state a type's operations keep for an instance.
struct CntlPrivate {
    virtual ~CntlPrivate() = default;
};

struct CntlInstance {
    uint16_t size = 0;
    uint16_t fieldCount = 0;
    char code[20] = {};
    uint16_t typeIndex = kNoType;
    uint16_t units = 0; // the server's unit system when the instance was created
    uint8_t state = 0;
    uint16_t selfIndex = 0;
    uint32_t generation = 0; // the registry it was created from; a rebuilt registry leaves it inert
    std::shared_ptr<const CntlLayout> layout;
    std::unique_ptr<uint8_t[]> data; // size + 2 bytes; element k at layout->offsets[k]. Never moves.
    std::vector<uint8_t> peekBits;
    std::vector<uint8_t> pokeBits;
    std::unique_ptr<CntlPrivate> priv;
    CntlOp ops[kOpSlots] = {};
    int32_t next = -1; // the next slot in use above this one, -1 at the end; reaches every slot index
    std::vector<DSV> links; // links into this instance, newest first

    // Address of element k in the data block.
    uint8_t *Field(uint16_t k) { return data.get() + layout->offsets[k]; }
    // Element values: blocks are packed, so elements may sit unaligned and are copied, never dereferenced.
    template <class T> T Get(uint16_t k) {
        T v;
        std::memcpy(&v, Field(k), sizeof v);
        return v;
    }
    template <class T> void Set(uint16_t k, T v) { std::memcpy(Field(k), &v, sizeof v); }
};

struct InstantiateResult {
    uint16_t typeIndex;
    uint16_t instanceIndex;
    std::shared_ptr<const CntlLayout> layout;
};

// All operations run on the packet side under the server lock, except DoControls (the servo tick).
// Each returns 1, or 0 after recording its message in the server error record.
int Instantiate(const char *code, size_t length, InstantiateResult *result);
int StartControl(uint16_t index, uint16_t on);
int RemoveInstControls();
int RemoveInstance(uint16_t index);
int control_DSVs(uint16_t index);
int setbits(std::vector<uint8_t> &bitmap, uint16_t first, uint16_t n);
bool TestBit(const std::vector<uint8_t> &bitmap, uint16_t bit);

// Poke and Peek take the request payload from its count byte on: count, then the items (instance,
// first element, element count as 16-bit values in the peer's order; a poke item's value bytes
// follow its header). Every index, count and length is checked against the request and the table.
int Poke(const uint8_t *payload, size_t length, int swap);
// Writes the reply payload from its count byte on into reply (capacity bytes); *replyLength gets its length.
int Peek(const uint8_t *payload, size_t length, int swap, uint8_t *reply, size_t capacity, size_t *replyLength);

// One item of either, on a live instance whose range was checked: the operations before and after,
// and the values converted between the packed bytes and the data block. 0 when the range's bits
// cannot be marked (nothing recorded: the callers name themselves).
int PokeFields(CntlInstance &inst, uint16_t first, uint16_t count, const uint8_t *values, int swap);
int PeekFields(CntlInstance &inst, uint16_t first, uint16_t count, uint8_t *values, int swap);
// Asks the device channel's native operation about a poked instance and marks the instance native
// when the device runs it (answer 2). The answer, 0 for a failure.
uint16_t AskNativeAfterPoke(uint16_t index);

int AddDSV(uint16_t dest, uint16_t destField, uint16_t source, uint16_t sourceField);
int RemoveDSV(uint16_t dest, uint16_t destField);

// The instance at index when it is in use and was made from the current registry, else null.
CntlInstance *LiveInstance(uint16_t index);

// Calls the instance's operation in that slot, if the type has one.
inline void CallOp(CntlInstance &instance, int slot) {
    if (CntlOp op = instance.ops[slot]) op(instance);
}

// Runs in the servo tick: copies the values of the instance's links into its fields, newest link first.
void ApplyLinks(CntlInstance &instance);

// Element index of an element name in the instance's layout, or -1.
int FindElement(const CntlInstance &instance, const char *name);
