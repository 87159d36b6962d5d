#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <stdexcept>

class QWebSocket;

// A send to a connection that has closed; what() is the description.
class SendError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The sending side of one WebSocket connection. It keeps count of the bytes handed to the
// connection that have not yet reached the operating system, which QWebSocket itself does not
// tell, so that the frame relay can hold back while a slow client has not taken the last frame.
class WsConnection : public QObject {
    Q_OBJECT
  public:
    // Becomes a child of `socket`.
    explicit WsConnection(QWebSocket* socket);

    QWebSocket* socket() const { return socket_; }
    // True while the connection is open for sending.
    bool isOpen() const;
    // Hands a text message to the connection; SendError when it has closed.
    void sendText(const QString& text);
    // Hands a binary message to the connection; SendError when it has closed.
    void sendBinary(const QByteArray& bytes);
    // Bytes handed over and not yet written to the operating system (an estimate that leaves
    // out the frame headers, so it reaches 0 when everything is out).
    qint64 pendingBytes() const { return pending_; }

  signals:
    // A message has just been handed over while more than MAX_UNSENT_BYTES wait to be sent:
    // the client does not read. The connection's handler closes it.
    void backlogged();

  private:
    void check(qint64 handed, qint64 expected);
    QWebSocket* socket_;
    qint64 pending_ = 0;
};
