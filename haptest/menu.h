// The menu printed after every key: sixteen rows of tests with their marks.
#pragma once

// The menu's own memory: the key before, and the marks of the valuator, toggle and centering rows.
struct Menu {
    int previousKey = 0;
    bool valuators = false, toggles = false, centering = false;
};

// Prints the menu for the key just pressed. drive is the drive flag as it will be once the key is
// acted on; shownAxis the axis of the live display (-1 none).
void PrintMenu(Menu &menu, int key, bool drive, int shownAxis);
