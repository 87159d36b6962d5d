#pragma once

// Registers the compiled-in tray icons (":/icons/zorvi.png", ":/icons/settings.png") and the
// viewer page (":/web/viewer.html"). Must run before the hub is built; runBridge does it.
// Registering twice is harmless.
void initBridgeResources();
