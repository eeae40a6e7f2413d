// The menu: each row a left entry padded to 35 characters and a right entry ending its line.
#include "haptest/menu.h"

#include <cstdio>
#include <cstring>

namespace {

// Kind picks the mark Print puts before an entry: a blank, T or F, the shown axis, or an effect's
// state. An entry of kNone prints nothing at all.
enum Kind { kNone, kPlain, kOnOff, kAxis, kEffect };

// A left entry's width: its mark, a blank, its key, ": " and the label padded to 35.
constexpr int kLeftWidth = 5 + 35;

struct Entry {
    char key;
    const char *label;
    Kind kind;
};

struct Row {
    Entry left, right;
};

// Right labels carry the newline that ends their row. The last row has no right entry, so its left
// label brings its own.
const Row kRows[16] = {
    {{'Q', "Shutdown", kPlain}, {'v', "FFE_Vibration\n", kEffect}},
    {{'H', "Home", kPlain}, {'i', "FFE_Impulse\n", kEffect}},
    {{'I', "Device Information", kPlain}, {'f', "FFE_Force\n", kEffect}},
    {{'D', "Use HAP_DriveServo", kOnOff}, {'s', "FFE_Spring\n", kEffect}},
    {{'1', "Sample & Play", kEffect}, {'d', "FFE_Damping\n", kEffect}},
    {{'2', "Vibration", kEffect}, {'m', "FFE_Mass\n", kEffect}},
    {{'3', "Position", kEffect}, {'b', "FFE_Buffet\n", kEffect}},
    {{'4', "Velocity", kEffect}, {'k', "FFE_VibroKick\n", kEffect}},
    {{'5', "Acceleration", kEffect}, {'r', "FFE_Recoil\n", kEffect}},
    {{'6', "Force", kEffect}, {'h', "FFE_MachineGun\n", kEffect}},
    {{'7', "Valuators", kOnOff}, {'w', "FFE_Wall\n", kEffect}},
    {{'8', "Toggles", kOnOff}, {'+', "Restart all effects\n", kPlain}},
    {{'9', "Gets", kAxis}, {'-', "Stop all effects\n", kPlain}},
    {{'X', "Restart Program", kPlain}, {'/', "Pause all effects\n", kPlain}},
    {{'T', "Time HAP_*", kPlain}, {'x', "Remove all effects\n", kPlain}},
    {{'C', "Do Centering\n", kOnOff}, {0, nullptr, kNone}},
};

// The keys that act on the effect selected before them.
bool ActsOnSelection(int key) {
    // strchr also finds the terminating null, so key 0 has to be ruled out first or it would count
    // as a match.
    return key != 0 && std::strchr("RPSac", key) != nullptr;
}

void Print(const Entry &e, bool left, const Menu &m, int key, bool drive, int shownAxis) {
    char mark[16];
    switch (e.kind) {
    case kNone:
        return;
    case kPlain:
        std::snprintf(mark, sizeof mark, " ");
        break;
    case kOnOff: {
        bool on = e.key == 'D' ? drive : e.key == '7' ? m.valuators : e.key == '8' ? m.toggles : m.centering;
        std::snprintf(mark, sizeof mark, "%c", on ? 'T' : 'F');
        break;
    }
    case kAxis:
        if (shownAxis < 0)
            std::snprintf(mark, sizeof mark, "F");
        else
            std::snprintf(mark, sizeof mark, "%d", shownAxis);
        break;
    case kEffect:
        if (key == e.key)
            std::snprintf(mark, sizeof mark, "*");
        else if (m.previousKey == e.key && ActsOnSelection(key))
            std::snprintf(mark, sizeof mark, "%c", key);
        else if (m.previousKey == e.key) {
            // The selection was left for another key: the entry goes, its row stays in its place,
            // or the right column would shift and the row run into the next.
            if (left)
                std::printf("%*s", kLeftWidth, "");
            else
                std::printf("\n");
            return;
        } else
            std::snprintf(mark, sizeof mark, "S");
        break;
    }
    if (left)
        std::printf("%s %c: %-35s", mark, e.key, e.label);
    else
        std::printf("%s %c: %s", mark, e.key, e.label);
}

} // namespace

void PrintMenu(Menu &m, int key, bool drive, int shownAxis) {
    // The flags flip before the rows are printed, so the marks show the state after this key. Act
    // flips the program's own display and centering flags separately, on the same keys.
    if (key == '7') m.valuators = !m.valuators;
    if (key == '8') m.toggles = !m.toggles;
    if (key == 'C') m.centering = !m.centering;
    std::printf("Select A Test:\n\n");
    for (const Row &row : kRows) {
        Print(row.left, true, m, key, drive, shownAxis);
        Print(row.right, false, m, key, drive, shownAxis);
    }
    std::printf("\n");
    // Stored only after the rows are printed, because Print compares the new key with the one
    // before it.
    m.previousKey = key;
}
