#pragma once

// True when the bridge can show its tray icon and ask its questions there: the application runs
// on a platform that shows windows (not minimal or offscreen), and the desktop has a tray.
// Qt's own answer is not enough on Windows, where it reports a tray even when no taskbar
// exists to hold one (Wine without a desktop, a session without Explorer's shell).
bool tray_usable();
