#pragma once

#include <QByteArray>
#include <QObject>
#include <QQueue>
#include <QString>

class QIODevice;
class QJsonObject;
class QWebSocket;
class ZorviHub;

// Handles one WebSocket connection (the hub's ws_handler): on "/stream" it becomes the current
// stream client and carries out the client's commands one message at a time; any other path is
// closed at once and leaves the current stream client as it is. A command's board work runs on
// the link's thread; messages that arrive meanwhile wait their turn, so commands keep their
// order without blocking the GUI thread, and a client that sends more than MAX_QUEUED_BYTES
// ahead is closed. Any error ends the handling: the error line, the clean-up ("disconnected"),
// then the close. The handler and its socket are deleted once both the handling and the
// connection have ended, whichever ends first.
class StreamHandler : public QObject {
    Q_OBJECT
  public:
    // Becomes a child of `socket` and starts handling it.
    StreamHandler(ZorviHub& hub, QWebSocket* socket, const QString& path);
    ~StreamHandler() override;

    // Qt answers WebSocket pings itself, straight into `transport` (the connection's TCP
    // socket): what piles up there unread is looked at whenever the client sends something.
    void watchTransport(QIODevice* transport);
    // Ends the handling as the server closes (exit): clean-up, then the connection is closed.
    void closeFromServer();
    // True once the clean-up has run.
    bool finished() const { return finished_; }
    // Bytes of received messages waiting for their turn.
    qint64 queuedBytes() const { return queued_; }
    // Handlers that exist now, in the whole process (they go with their sockets).
    static int live();

  private:
    void onMessage(const QByteArray& utf8);
    void onDisconnected();
    void pump();
    // Carries out one message; returns false when it left board work running.
    bool handle(const QByteArray& utf8);
    void command(const QString& cmd, const QJsonObject& obj);
    // "update_firmware": hands the command to the hub's firmware update; its messages come
    // back to this connection.
    void updateFirmware(const QJsonObject& obj);
    void boardJobDone();
    void checkUnsent();
    void fail(const QString& why, bool abort = false);
    void finish();
    void release();

    ZorviHub& hub_;
    QWebSocket* socket_;
    QQueue<QByteArray> inbox_;
    qint64 queued_ = 0;
    bool busy_ = false;
    bool finished_ = false;
    bool gone_ = false;
    bool closing_ = false;  // the bridge closed the connection itself
};
