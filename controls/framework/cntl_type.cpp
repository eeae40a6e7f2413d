// The kind-letter layout operations and the registry of control types.
#include "controls/framework/cntl_type.h"

#include <cstdio>
#include <cstring>

#include "controls/framework/cntl_instance.h"
#include "servo/pf_server.h"
#include "servo/server_error.h"

namespace {
// Alignment is a minimum width, not a rounding: with alignment 4, a 2-byte element takes 4 bytes
// and an 8-byte one stays at 8.
inline uint16_t Slot(uint16_t size, uint16_t alignment) { return size > alignment ? size : alignment; }

// One element, its bytes reversed when swap is set. The sizes spelled out let each copy be a
// single move rather than a library call.
void Copy(const uint8_t *src, uint8_t *dst, uint16_t size, int swap) {
    if (!swap) {
        if (dst == src) return;
        switch (size) {
        case 1: *dst = *src; return;
        case 2: std::memmove(dst, src, 2); return;
        case 4: std::memmove(dst, src, 4); return;
        case 8: std::memmove(dst, src, 8); return;
        default: std::memmove(dst, src, size); return;
        }
    }
    uint8_t tmp[8];
    for (uint16_t j = 0; j < size; ++j) tmp[j] = src[size - 1 - j];
    std::memcpy(dst, tmp, size);
}
} // namespace

// Stops at the first unknown letter and returns the size up to there; StructArrayOffsets rejects
// such a format instead.
uint16_t FormatSize(const char *format, uint16_t alignment) {
    uint32_t total = 0;
    for (const char *p = format; *p; ++p) {
        uint16_t s = KindSize(*p);
        if (!s) break;
        total += Slot(s, alignment);
    }
    return static_cast<uint16_t>(total);
}

uint16_t AlignedArraySize(uint16_t size, uint16_t n, uint16_t alignment) {
    return static_cast<uint16_t>(n * Slot(size, alignment));
}

// With alignment 4, "bld" gives offsets 0, 4 and 8. Returns 0 on an unknown letter or when an
// element would start above 0xFFFF; the offsets are then only partly filled.
int StructArrayOffsets(const char *format, std::vector<uint16_t> &offsets, uint16_t alignment) {
    offsets.assign(std::strlen(format), 0);
    uint32_t at = 0;
    for (size_t k = 0; format[k]; ++k) {
        uint16_t s = KindSize(format[k]);
        if (!s || at > 0xFFFF) return 0;
        offsets[k] = static_cast<uint16_t>(at);
        at += Slot(s, alignment);
    }
    return 1;
}

// Both sides are packed, without padding. A null dst converts src in place.
uint16_t ConvertByFormat(void *src, void *dst, const char *format, int swap) {
    uint8_t *s = static_cast<uint8_t *>(src);
    uint8_t *d = dst ? static_cast<uint8_t *>(dst) : s;
    uint32_t total = 0;
    for (const char *p = format; *p; ++p) {
        uint16_t size = KindSize(*p);
        if (!size) break;
        Copy(s + total, d + total, size, swap);
        total += size;
    }
    return static_cast<uint16_t>(total);
}

// One side is packed and the other padded to the alignment; padOnDestination tells which. The
// result counts packed bytes only: "bd" with alignment 4 moves the padded side by 12 and returns
// 10.
uint16_t ConvertFields(const void *src, void *dst, const char *format, uint16_t n, int swap, uint16_t alignment,
                       int padOnDestination) {
    const uint8_t *s = static_cast<const uint8_t *>(src);
    uint8_t *d = static_cast<uint8_t *>(dst);
    uint32_t total = 0;
    for (uint16_t k = 0; k < n && format[k]; ++k) {
        uint16_t size = KindSize(format[k]);
        if (!size) break;
        Copy(s, d, size, swap);
        s += size;
        d += size;
        uint16_t pad = alignment > size ? alignment - size : 0;
        if (padOnDestination) d += pad;
        else s += pad;
        total += size;
    }
    return static_cast<uint16_t>(total);
}

// A range past the end of the format is cut short, and an unknown letter adds 0 bytes without
// ending the count.
size_t PackedFieldBytes(const std::string &format, size_t first, size_t n) {
    size_t total = 0;
    for (size_t k = first; k < first + n && k < format.size(); ++k) total += KindSize(format[k]);
    return total;
}

uint16_t NewCntlType() {
    PF_ALL.registry.emplace_back();
    return static_cast<uint16_t>(PF_ALL.registry.size() - 1);
}

uint16_t DefineCntlType(const char *code, const char *longName, const CntlOp (&ops)[kOpSlots]) {
    uint16_t t = NewCntlType();
    CntlType &type = PF_ALL.registry[t];
    std::snprintf(type.code, sizeof type.code, "%s", code);
    type.longName = longName;
    for (int i = 0; i < kOpSlots; ++i) type.ops[i] = ops[i];
    return t;
}

// With first 1 and last 3, name "P" adds "P1,P2,P3,"; with first above last it adds one unnumbered
// element. A negative last counts as 0, so first 0 still gives a numbered name. The kind must be a
// single letter, since format letters and names are matched by position.
int AddField(uint16_t typeIndex, const char *kind, const char *name, int16_t first, int16_t last, int16_t position) {
    CntlLayout &layout = *PF_ALL.registry[typeIndex].layout;
    if (last < 0) last = 0;
    if (position == kFieldFirst || position == kFieldOnly) {
        layout.format.clear();
        layout.names.clear();
    }
    char element[64];
    if (first <= last) {
        for (int i = first; i <= last; ++i) {
            layout.format += kind;
            std::snprintf(element, sizeof element, "%s%d,", name, i);
            layout.names += element;
        }
    } else {
        layout.format += kind;
        layout.names += name;
        layout.names += ',';
    }
    // A comma left at the end would make FindElement see one more, empty name.
    if ((position == kFieldLast || position == kFieldOnly) && !layout.names.empty() && layout.names.back() == ',')
        layout.names.pop_back();
    return 1;
}

int ValidateControl(uint16_t) { return 1; }

// A registry left half built by a failed AddCntls also counts as one, so the generation still
// advances.
int RemoveCntlTypes() {
    // Instances that outlive the registry keep their layout alive through their shared reference;
    // the new generation marks them inert.
    if (PF_ALL.registryPresent || !PF_ALL.registry.empty()) ++PF_ALL.registryGeneration;
    PF_ALL.registry.clear();
    PF_ALL.registryPresent = 0;
    return 1;
}

uint16_t FindCntlType(const char *name, size_t length) {
    for (uint16_t t = 0; t < PF_ALL.registry.size(); ++t) {
        const char *code = PF_ALL.registry[t].code;
        size_t codeLength = std::strlen(code);
        // Comparing lengths first keeps memcmp inside both strings, and name needs no terminator.
        // If codes repeat, the lowest index wins.
        if (codeLength == length && std::memcmp(name, code, length) == 0) return t;
    }
    return kNoType;
}
