#pragma once

// False when the system has no notification area to show a tray icon in, though Qt reports a
// tray: on Windows, no taskbar exists (a session without Explorer's shell, Wine without a
// desktop). Elsewhere Qt's own answer is all there is, and this is true.
bool shell_tray_present();
