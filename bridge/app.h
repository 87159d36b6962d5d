#pragma once

#include "serial/clock.h"
#include "serial/serialport.h"

#include <QString>
#include <QtGlobal>

#include <functional>

class QApplication;

// What the bridge runs on: where the board link opens ports, what the watcher lists, the board
// link's clock, and the WebSocket port.
struct BridgeEnv {
    PortFactory* ports;  // where the board link opens ports
    PortLister* lister;  // what the watcher enumerates
    Clock* clock;        // the board link's clock
    quint16 wsPort = 9988;
    bool confirmUpdates = false;  // answer firmware-update questions with yes (demo only)
    // How to allow updates where there is no tray to ask at; empty: the bridge's own hint.
    QString unconfirmedHint = QString();
    QString servedPort{};         // the one port served in place of watching (empty: watch)
    std::function<void()> onListening{};  // once the server listens (the demo's banner)
};

// Runs the whole bridge (resources, hub, tray, watcher, relay, server) until "Exit" is chosen
// or the server cannot listen. Returns the process exit status (0 after Exit).
//
// An exchange with the board cannot be interrupted. When one is still blocking the board link
// at exit (a start waiting on a silent board can take 13 s), runBridge does not wait for it:
// it flushes standard output and error and ends the process at once with the same status.
int runBridge(QApplication& app, const BridgeEnv& env);
