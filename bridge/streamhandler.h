#pragma once

#include <QByteArray>
#include <QObject>
#include <QQueue>
#include <QString>

class QJsonObject;
class QWebSocket;
class ZorviHub;

// Handles one WebSocket connection (the hub's ws_handler): on "/stream" it becomes the current
// stream client and carries out the client's commands one message at a time; any other path is
// closed at once. A command's board work runs on the link's thread; messages that arrive
// meanwhile wait their turn, so commands keep their order without blocking the GUI thread.
// Any error ends the handling: the error line, the clean-up ("disconnected"), then the close.
class StreamHandler : public QObject {
    Q_OBJECT
  public:
    // Becomes a child of `socket` and starts handling it.
    StreamHandler(ZorviHub& hub, QWebSocket* socket, const QString& path);

    // Ends the handling as the server closes (exit): clean-up, then the connection is closed.
    void closeFromServer();
    // True once the clean-up has run.
    bool finished() const { return finished_; }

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
    void fail(const QString& why);
    void finish();

    ZorviHub& hub_;
    QWebSocket* socket_;
    QQueue<QByteArray> inbox_;
    bool busy_ = false;
    bool finished_ = false;
    bool gone_ = false;
};
