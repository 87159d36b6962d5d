#pragma once

#include <QtGlobal>

// Waits of the bridge's two tasks and the relay's send bound. The defaults are the bridge's own;
// tests shorten the waits that would otherwise cost them seconds.
struct HubTiming {
    int watchMs = 1000;            // between two watcher passes
    int idleMs = 1000;             // relay pass with no client, no board or the camera off
    int frameWaitMs = 67;          // after a frame sent: 1/FPS seconds, rounded to whole ms
    int errorMs = 1000;            // after a failed pass
    int noFrameMs = 50;            // after a capture that gave no frame
    int backlogPollMs = 10;        // re-check while the client still holds a frame
    qint64 sendBound = 64 * 1024;  // pending bytes above which no capture starts
    int restartMs = 60000;  // after a firmware update, longest wait for the board to start again
};
