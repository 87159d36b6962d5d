/*
 * Adds each message's size to a running count before handing it to the socket, lowers the count as
 * bytesWritten reports progress, and throws SendError when a message cannot be sent or too much
 * stays unsent.
 */
#include "wsconnection.h"

#include "bridge/hubconstants.h"

#include <QWebSocket>

WsConnection::WsConnection(QWebSocket* socket) : QObject(socket), socket_(socket) {
    // bytesWritten counts what the TCP socket has passed on, frame headers included; the
    // headers make the count run slightly ahead, hence the clamp at zero.
    connect(socket_, &QWebSocket::bytesWritten, this,
            [this](qint64 n) { pending_ = qMax<qint64>(0, pending_ - n); });
}

bool WsConnection::isOpen() const {
    return socket_->state() == QAbstractSocket::ConnectedState;
}

void WsConnection::sendText(const QString& text) {
    if (!isOpen()) throw SendError("the connection has closed");
    const qint64 size = text.toUtf8().size();
    // Counted before the send: a bytesWritten arriving during the call would otherwise be clamped
    // away and leave the count too high.
    pending_ += size;
    check(socket_->sendTextMessage(text), size);
}

void WsConnection::sendBinary(const QByteArray& bytes) {
    if (!isOpen()) throw SendError("the connection has closed");
    pending_ += bytes.size();
    check(socket_->sendBinaryMessage(bytes), bytes.size());
}

void WsConnection::check(qint64 handed, qint64 expected) {
    if (handed < expected) {
        // Takes back only the part not accepted: 100 expected and 40 handed over removes 60.
        pending_ = qMax<qint64>(0, pending_ - (expected - qMax<qint64>(0, handed)));
        throw SendError("the message could not be handed to the connection");
    }
    // The message is already handed over here, so it stays counted despite the SendError.
    if (socket_->bytesToWrite() > hubconst::MAX_UNSENT_BYTES) {
        emit backlogged();
        throw SendError("the client does not read its messages");
    }
}
