#pragma once

#include <QString>

#include <optional>

// What the bridge knows of the connected board and of what its client asked of it. The watcher
// connects and disconnects the board, the stream handler sets the camera flag, the relay
// captures while a board is there and the camera is on, and a firmware update takes the port
// over. Read and written on the GUI thread only.
struct BoardState {
    std::optional<QString> serial_port;  // the connected board's port name
    // The connected board's firmware version ("0.5.1") once its start read it; empty otherwise.
    QString board_firmware;
    bool serial_autoconnect = true;
    bool camera = false;  // on while the client wants frames
    // True while a firmware update holds the board's port: the watcher and the relay wait.
    bool updating_firmware = false;
};
