#pragma once

#include <QString>

class Clock;
class OriginConsent;
class QWebSocket;
struct BoardState;

// What the WebSocket server needs of the bridge behind it: the clock its log limits run on, the
// board's state for "/board", the consent that decides about web origins, and who takes over a
// connection that passed every check. GUI thread only.
class ServerHost {
  public:
    virtual ~ServerHost() = default;
    virtual Clock& clock() = 0;
    virtual const BoardState& board() const = 0;
    // True while the board may not start until it is updated again.
    virtual bool boardNeedsUpdate() const = 0;
    virtual OriginConsent& consent() = 0;
    // Takes over a new WebSocket connection, with its request target as sent, and handles it
    // until it ends.
    virtual void ws_handler(QWebSocket* connection, const QString& path) = 0;
};
