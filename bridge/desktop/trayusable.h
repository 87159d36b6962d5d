#pragma once

// True when the bridge can show its tray icon and ask its questions there: the system has a
// tray and the application runs on a platform that shows windows. The minimal and offscreen
// platforms show nothing, yet on Windows Qt still reports a tray for them.
bool tray_usable();
