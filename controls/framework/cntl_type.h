// Control types: the registry of built-in types, their field layouts, and the kind-letter layout
// language shared by control fields and packet layouts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct CntlInstance;

// A control operation: receives the instance it acts on (its data block and private state),
// returns non-zero on success.
using CntlOp = uint16_t (*)(CntlInstance &instance);

// Operation slots of a type, in slot order.
enum CntlOpSlot : int {
    kOpInstantiate = 0, // once at creation, after the data block was zeroed: sets up private state
    kOpDeinstantiate,   // at removal: releases private state
    kOpRun,             // every servo tick while running: no allocation, no blocking
    kOpBeforePoke,
    kOpBeforePeek, // refreshes read-out fields before a peek copies them
    kOpAfterPoke,
    kOpAfterPeek,
    kOpSlots
};

// The field layout of a type, shared by the type and every instance of it, so an instance never
// refers to released tables even if the registry is rebuilt under it.
struct CntlLayout {
    std::string format;            // one kind letter per field element
    std::string names;             // element names separated by ","
    std::vector<uint16_t> offsets; // byte offset of each element within the data block
};

struct CntlType {
    uint16_t size = 0;       // bytes of each instance's data block
    uint16_t fieldCount = 0; // field elements: the length of format
    char code[20] = {};      // the code clients instantiate by ("wFOR", "TIME97")
    std::string longName;
    std::shared_ptr<CntlLayout> layout = std::make_shared<CntlLayout>();
    CntlOp ops[kOpSlots] = {};
};

// AddField positions: the first field of a type, a middle one, the last, the only one.
enum : int16_t { kFieldFirst = 0, kFieldMiddle = 1, kFieldLast = 2, kFieldOnly = 3 };

// Layout operations. A is the alignment: an element of size s occupies max(s, A) bytes.
// The value size of each kind letter, 0 for a character that is not one. A table, since every
// peek and poke of a request sizes its fields letter by letter.
inline constexpr std::array<uint8_t, 256> kKindSizes = [] {
    std::array<uint8_t, 256> t{};
    const char letters[] = "y1biw2lf4qd8", sizes[] = "112222444888";
    for (int k = 0; letters[k]; ++k) t[static_cast<unsigned char>(letters[k])] = static_cast<uint8_t>(sizes[k] - '0');
    return t;
}();
inline uint16_t KindSize(char letter) { return kKindSizes[static_cast<unsigned char>(letter)]; }
uint16_t FormatSize(const char *format, uint16_t alignment);
uint16_t AlignedArraySize(uint16_t size, uint16_t n, uint16_t alignment);
int StructArrayOffsets(const char *format, std::vector<uint16_t> &offsets, uint16_t alignment);
// Copies element by element, reversing each element's bytes when swap is set; dst null converts in place.
uint16_t ConvertByFormat(void *src, void *dst, const char *format, int swap);
// As ConvertByFormat over at most n letters, skipping alignment padding on the destination
// (padOnDestination) or on the source. Returns the value bytes converted, never the padding.
uint16_t ConvertFields(const void *src, void *dst, const char *format, uint16_t n, int swap, uint16_t alignment,
                       int padOnDestination);
// The value bytes of n elements of format from element first on (packed, as they travel).
size_t PackedFieldBytes(const std::string &format, size_t first, size_t n);

// Registry.
uint16_t NewCntlType();
int AddField(uint16_t typeIndex, const char *kind, const char *name, int16_t first, int16_t last, int16_t position);
int ValidateControl(uint16_t typeIndex);
int AddECntls();
int RemoveCntlTypes();
// Exact, case-sensitive match of the whole code; kNoType when none matches.
constexpr uint16_t kNoType = 0xFFFF;
uint16_t FindCntlType(const char *name, size_t length);

// Defines a type in a fresh registry slot: its code, long name and operations. The caller adds
// its fields with AddField. Returns the type index.
uint16_t DefineCntlType(const char *code, const char *longName, const CntlOp (&ops)[kOpSlots]);
