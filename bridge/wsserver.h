#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QWebSocketServer;
class StreamHandler;
class ZorviHub;

// The bridge's WebSocket endpoint: plain WebSocket on every loopback address that "localhost"
// names (127.0.0.1 and, where the machine has it, ::1), never on an outside interface. Every
// accepted connection goes to the hub's ws_handler with its request path.
class WsServer : public QObject {
    Q_OBJECT
  public:
    explicit WsServer(ZorviHub& hub, QObject* parent = nullptr);
    ~WsServer() override;

    // Listens on `port` (0 picks a free one); false with errorString() when the port is taken
    // or cannot be used.
    bool listen(quint16 port);
    QString errorString() const { return error_; }
    // The port listened on.
    quint16 port() const;
    // Stops listening and closes every open connection; each handler runs its clean-up.
    void close();

  private:
    void accept(QWebSocketServer* server);

    ZorviHub& hub_;
    QWebSocketServer* v4_;
    QWebSocketServer* v6_;
    QString error_;
    QList<QPointer<StreamHandler>> handlers_;
};
