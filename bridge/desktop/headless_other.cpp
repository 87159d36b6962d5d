#include "headless.h"

// Windows and macOS always have their one window system; there is nothing to choose.
void useOffscreenWithoutDisplay() {}

bool offscreenForLackOfDisplay() {
    return false;
}
