#pragma once

// Picks Qt's offscreen platform when the machine has no display (an SSH session, a container),
// so that the programs start and serve without a window system; says so in one line on
// standard error. A platform chosen by the user (QT_QPA_PLATFORM) is left alone. Must run
// before the application object is created. Each platform has its own file
// (headless_linux.cpp, headless_other.cpp).
void useOffscreenWithoutDisplay();

// True once useOffscreenWithoutDisplay has chosen the offscreen platform in this process.
bool offscreenForLackOfDisplay();
