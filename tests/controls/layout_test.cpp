// Kind-letter layouts, byte-order conversion and AddField element naming.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "controls/framework/cntl_type.h"
#include "servo/pf_server.h"

namespace {

// Calls the layout helpers directly and compares their return values, offsets, converted bytes and
// element names with results worked out by hand. The size and conversion cases touch only local
// buffers, while the AddField and FindCntlType cases go through the shared type registry in
// PF_ALL. The two conversion cases also pin down how many bytes each call reports as handled.
TEST(Layout, KindSizes) {
    const char *letters = "y1biw2lf4qd8";
    const uint16_t sizes[] = {1, 1, 2, 2, 2, 2, 4, 4, 4, 8, 8, 8};
    for (int i = 0; i < 12; ++i) EXPECT_EQ(KindSize(letters[i]), sizes[i]) << letters[i];
    // Size 0 marks a character as no kind letter, and case counts: 'f' is 4 bytes but 'F' is 0.
    for (char c : {'x', 'F', 'Y', ' ', '\0', '3'}) EXPECT_EQ(KindSize(c), 0) << c;
}

// Each element starts at the next multiple of the alignment, whatever its own size, and the total
// is rounded up too. For "fwy" at 4, w ends at 6, so y starts at 8 and its end at 9 rounds up to
// 12.
TEST(Layout, SizesAndOffsetsUnderAlignment) {
    struct Case {
        const char *format;
        uint16_t alignment, size;
        std::vector<uint16_t> offsets;
    } cases[] = {
        {"fwy", 1, 7, {0, 4, 6}},
        {"fwy", 4, 12, {0, 4, 8}},
        {"dyf", 2, 14, {0, 8, 10}},
        {"", 1, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(FormatSize(c.format, c.alignment), c.size);
        std::vector<uint16_t> offsets;
        EXPECT_EQ(StructArrayOffsets(c.format, offsets, c.alignment), 1);
        EXPECT_EQ(offsets, c.offsets);
    }
    std::vector<uint16_t> offsets;
    EXPECT_EQ(StructArrayOffsets("fxw", offsets, 1), 0);
    EXPECT_EQ(FormatSize("fxw", 1), 4); // stops at the first character that is not a kind letter
    // Every element is padded, not just the total: 2 rounds up to 4, times 3 gives 12, where
    // padding only the sum of 6 would give 8.
    EXPECT_EQ(AlignedArraySize(2, 3, 4), 12);
    EXPECT_EQ(AlignedArraySize(4, 3, 1), 12);
}

TEST(Layout, ConvertByFormatSwapsEachElement) {
    uint8_t two[2] = {0x12, 0x34};
    // A null destination converts in place.
    EXPECT_EQ(ConvertByFormat(two, nullptr, "2", 1), 2);
    EXPECT_EQ(two[0], 0x34);
    EXPECT_EQ(two[1], 0x12);
    uint8_t one[1] = {0x7f};
    EXPECT_EQ(ConvertByFormat(one, nullptr, "1", 1), 1);
    EXPECT_EQ(one[0], 0x7f);
    const uint8_t header[7] = {1, 2, 3, 4, 5, 6, 7};
    uint8_t out[7] = {};
    // The letters cover 1 + 2 + 2 + 1 = 6 bytes, so the seventh output byte keeps its initial 0.
    EXPECT_EQ(ConvertByFormat(const_cast<uint8_t *>(header), out, "1221", 1), 6);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 7), (std::vector<uint8_t>{1, 3, 2, 5, 4, 6, 0}));
    EXPECT_EQ(ConvertByFormat(out, nullptr, "2z2", 0), 2); // stops at a non-kind letter
}

TEST(Layout, ConvertFieldsPadsOneSide) {
    const uint8_t packed[7] = {0xAA, 1, 2, 3, 4, 0xBB, 0xCC};
    uint8_t block[12];
    // The fill value makes padding visible, since bytes the conversion skips must still read 0xEE.
    std::memset(block, 0xEE, sizeof block);
    // y then f then w from packed bytes into a block aligned to 4: padding lands on the block.
    EXPECT_EQ(ConvertFields(packed, block, "yfw", 3, 0, 4, 1), 7);
    EXPECT_EQ(block[0], 0xAA);
    EXPECT_EQ(block[1], 0xEE);
    EXPECT_EQ(std::memcmp(block + 4, packed + 1, 4), 0);
    EXPECT_EQ(block[8], 0xBB);
    uint8_t back[7] = {};
    // The last argument 0 puts the padding on the source instead; the result still counts the 7
    // packed bytes, not the block's 12.
    EXPECT_EQ(ConvertFields(block, back, "yfw", 3, 0, 4, 0), 7);
    EXPECT_EQ(std::memcmp(back, packed, 7), 0);
    uint8_t swapped[4];
    EXPECT_EQ(ConvertFields(packed + 1, swapped, "f", 1, 1, 1, 1), 4);
    EXPECT_EQ(swapped[0], 4);
    EXPECT_EQ(swapped[3], 1);
    EXPECT_EQ(ConvertFields(packed, block, "yfw", 1, 0, 4, 1), 1); // at most n letters
}

TEST(Layout, AddFieldNamesRunsAndScalars) {
    uint16_t t = NewCntlType();
    // A last of 0 gives one element with the bare name, whereas 2 to 2 below also gives one
    // element but keeps its number.
    AddField(t, "w", "active", 1, 0, kFieldFirst);
    AddField(t, "f", "Force", 1, 3, kFieldMiddle);
    AddField(t, "y", "one", 2, 2, kFieldMiddle);
    AddField(t, "f", "none", 1, -5, kFieldLast); // a negative last is 0: below first, one element
    const CntlLayout &l = *PF_ALL.registry[t].layout;
    EXPECT_EQ(l.format, "wfffyf");
    EXPECT_EQ(l.names, "active,Force1,Force2,Force3,one2,none");

    uint16_t u = NewCntlType();
    AddField(u, "f", "Valuators", 1, 0, kFieldOnly);
    EXPECT_EQ(PF_ALL.registry[u].layout->names, "Valuators");
    AddField(u, "f", "Force", 1, 3, kFieldFirst); // a first field starts afresh
    AddField(u, "f", "Time", 1, 2, kFieldLast);
    EXPECT_EQ(PF_ALL.registry[u].layout->names, "Force1,Force2,Force3,Time1,Time2");
}

// The expected indices 0 and 1 require an empty registry at the start. The length bounds the
// comparison, so "TIME97xyz" matches at 6, yet a mere prefix such as "wFO" does not.
TEST(Layout, FindCntlTypeIsExact) {
    const CntlOp none[kOpSlots] = {};
    DefineCntlType("wFOR", "FORCE Control", none);
    DefineCntlType("TIME97", "TIME97 Control", none);
    struct Case {
        const char *name;
        size_t length;
        uint16_t expected;
    } cases[] = {{"wFOR", 4, 0}, {"wfor", 4, kNoType}, {"wFO", 3, kNoType}, {"wFORX", 5, kNoType},
                 {"TIME97", 6, 1}, {"TIME97xyz", 6, 1}, {"", 0, kNoType}};
    for (const Case &c : cases) EXPECT_EQ(FindCntlType(c.name, c.length), c.expected) << c.name;
    EXPECT_EQ(RemoveCntlTypes(), 1);
    EXPECT_EQ(RemoveCntlTypes(), 1); // harmless twice
    EXPECT_EQ(FindCntlType("wFOR", 4), kNoType);
}

} // namespace
