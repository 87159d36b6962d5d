#include "socketport.h"

#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace {
constexpr int kConnectTimeoutMs = 5000;

int toMs(double seconds) {
    return static_cast<int>(std::clamp(std::ceil(seconds * 1000.0), 0.0, 2.0e9));
}
}  // namespace

SocketPort::SocketPort(const QString& name, Clock& clock) : name_(name), clock_(clock) {}

SocketPort::~SocketPort() { close(); }

bool SocketPort::isSocketUrl(const QString& name) {
    return name.startsWith(QStringLiteral("socket://"), Qt::CaseInsensitive);
}

void SocketPort::open() {
    if (isOpen()) return;
    const QUrl url(name_);
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0)
        throw SerialError(QStringLiteral("could not open port %1: expected socket://HOST:PORT").arg(name_));
    socket_ = std::make_unique<QTcpSocket>();
    socket_->connectToHost(url.host(), static_cast<quint16>(url.port()));
    if (!socket_->waitForConnected(kConnectTimeoutMs)) {
        const QString detail = socket_->errorString();
        socket_.reset();
        throw SerialError(QStringLiteral("could not open port %1: %2").arg(name_, detail), detail);
    }
    socket_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
}

void SocketPort::close() {
    if (!socket_) return;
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
        if (socket_->bytesAvailable() == 0) socket_->waitForReadyRead(0);
        if (socket_->bytesAvailable() > 0) {
            out += socket_->read(maxBytes - out.size());
            continue;
        }
        if (socket_->state() != QAbstractSocket::ConnectedState) {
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
    while (socket_->bytesToWrite() > 0) {
        if (!socket_->waitForBytesWritten(5000))
            throw SerialError(QStringLiteral("write to %1 failed: %2").arg(name_, socket_->errorString()));
    }
}

void SocketPort::discardInput() {
    if (!socket_) return;
    socket_->waitForReadyRead(0);
    socket_->readAll();
}
