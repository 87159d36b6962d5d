/*
 * Carries serial reads and writes over a blocking TCP socket that is held from a successful open()
 * until close(). read(), write() and bytesWaiting() first go through requireOpen(), which lets a
 * connection the peer has ended count as usable while received bytes remain. The socket is driven
 * by its waitFor calls, so no event loop has to run.
 */
#include "socketport.h"

#include "tcpline.h"

#include <QTcpSocket>

#include <algorithm>

namespace {
using tcpline::toMs;
}  // namespace

SocketPort::SocketPort(const QString& name, Clock& clock) : name_(name), clock_(clock) {}

SocketPort::~SocketPort() { close(); }

bool SocketPort::isSocketUrl(const QString& name) {
    return name.startsWith(QStringLiteral("socket://"), Qt::CaseInsensitive);
}

void SocketPort::open() {
    if (isOpen()) return;
    socket_.reset();  // a port that fails to open holds no socket
    socket_ = tcpline::connect(name_, QStringLiteral("socket"));
}

void SocketPort::close() {
    if (!socket_) return;
    // abort() closes at once without flushing; write() has already waited for its bytes to leave.
    socket_->abort();
    socket_.reset();
}

bool SocketPort::isOpen() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void SocketPort::requireOpen() const {
    if (!socket_) throw SerialError(QStringLiteral("port %1 is not open").arg(name_));
    if (socket_->state() != QAbstractSocket::ConnectedState && socket_->bytesAvailable() == 0)
        throw SerialError(QStringLiteral("port %1: connection closed").arg(name_));
}

QByteArray SocketPort::read(qint64 maxBytes, double timeout) {
    requireOpen();
    QByteArray out;
    const Deadline deadline(clock_, timeout);
    while (out.size() < maxBytes) {
        // A zero wait takes in what has already arrived, so a timeout of 0 still returns pending
        // bytes.
        if (socket_->bytesAvailable() == 0) socket_->waitForReadyRead(0);
        if (socket_->bytesAvailable() > 0) {
            out += socket_->read(maxBytes - out.size());
            continue;
        }
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            // Bytes gathered before the close are handed out first; the next call then reports the
            // closed connection.
            if (out.isEmpty()) throw SerialError(QStringLiteral("port %1: connection closed").arg(name_));
            break;
        }
        if (deadline.expired()) break;
        socket_->waitForReadyRead(std::max(1, toMs(deadline.remaining())));
    }
    return out;
}

qint64 SocketPort::bytesWaiting() {
    requireOpen();
    socket_->waitForReadyRead(0);
    return socket_->bytesAvailable();
}

void SocketPort::write(const QByteArray& bytes) {
    requireOpen();
    if (socket_->write(bytes) != bytes.size())
        throw SerialError(QStringLiteral("write to %1 failed: %2").arg(name_, socket_->errorString()));
    // The five seconds apply to each wait, so a slow but moving write is not cut off.
    while (socket_->bytesToWrite() > 0) {
        if (!socket_->waitForBytesWritten(5000))
            throw SerialError(QStringLiteral("write to %1 failed: %2").arg(name_, socket_->errorString()));
    }
}

void SocketPort::discardInput() {
    if (!socket_) return;
    // Pulls in what the system still holds; otherwise it would turn up in the next read.
    socket_->waitForReadyRead(0);
    socket_->readAll();
}
