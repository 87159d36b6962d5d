#pragma once

#include <QPointer>
#include <QString>

class WsConnection;

// The current stream client: the one connection that frames and the board's status go to. A
// "/stream" connection makes itself the current one, and only its own end clears it. GUI thread
// only.
struct StreamClient {
    QPointer<WsConnection> ws_stream;

    // Sends a status message to the current stream client, if any; SendError when that
    // connection has closed.
    void send_status(const QString& text) const;
};
