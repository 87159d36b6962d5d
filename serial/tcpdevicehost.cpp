/*
 * Links one TCP client to a device model: bytes from the socket go to received(), and the device
 * answers through send(). With pacing on, send() only queues into outbox_, and a 1 ms timer runs
 * drain(), which releases bytes as credit_ grows at the line rate. client_ is cleared before the
 * device is told closed(), so what it sends from there is dropped.
 */
#include "tcpdevicehost.h"

#include "clock.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>

TcpDeviceHost::TcpDeviceHost(Device& device, qint32 pacedBaud, QObject* parent)
    : QObject(parent),
      device_(device),
      server_(new QTcpServer(this)),
      pacer_(new QTimer(this)),
      pacedBaud_(pacedBaud) {
    pacer_->setInterval(1);
    pacer_->setTimerType(Qt::PreciseTimer);
    connect(pacer_, &QTimer::timeout, this, &TcpDeviceHost::drain);
    connect(server_, &QTcpServer::newConnection, this, &TcpDeviceHost::onNewConnection);
    device_.attach(this);
}

TcpDeviceHost::~TcpDeviceHost() { device_.attach(nullptr); }

bool TcpDeviceHost::listen(const QHostAddress& address, quint16 port) {
    return server_->listen(address, port);
}

quint16 TcpDeviceHost::port() const { return server_->serverPort(); }

QString TcpDeviceHost::url() const {
    return QStringLiteral("socket://127.0.0.1:%1").arg(port());
}

double TcpDeviceHost::now() const { return SteadyClock::instance().now(); }

void TcpDeviceHost::onNewConnection() {
    while (QTcpSocket* next = server_->nextPendingConnection()) {
        if (client_) {
            // The old client is replaced: for the device that is the end of its session.
            QTcpSocket* old = client_;
            client_ = nullptr;
            // abort() can emit disconnected at once; detaching first keeps onDisconnected() out of
            // it.
            old->disconnect(this);
            old->abort();
            old->deleteLater();
            device_.closed();
        }
        client_ = next;
        client_->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        // Paced bytes left over from the old client must not reach the new one.
        outbox_.clear();
        connect(client_, &QTcpSocket::readyRead, this, &TcpDeviceHost::onReadyRead);
        connect(client_, &QTcpSocket::disconnected, this, &TcpDeviceHost::onDisconnected);
        device_.opened();
    }
}

void TcpDeviceHost::onReadyRead() {
    if (!client_) return;
    const QByteArray bytes = client_->readAll();
    if (!bytes.isEmpty()) device_.received(bytes);
}

void TcpDeviceHost::onDisconnected() {
    auto* sock = qobject_cast<QTcpSocket*>(sender());
    // A late signal from a replaced socket must not end the current session.
    if (!sock || sock != client_) return;
    client_ = nullptr;
    sock->deleteLater();
    outbox_.clear();
    device_.closed();
}

void TcpDeviceHost::send(const QByteArray& bytes) {
    if (!client_ || bytes.isEmpty()) return;
    // The device's own rate wins, but only a positive pacedBaud_ turns pacing on.
    const qint32 rate = deviceRate_ > 0 ? deviceRate_ : pacedBaud_;
    if (pacedBaud_ <= 0 || rate <= 0) {
        client_->write(bytes);
        return;
    }
    // The queue was idle: without a fresh start, the idle time would count as credit and release a
    // burst.
    if (outbox_.isEmpty()) {
        lastDrain_ = now();
        credit_ = 0;
    }
    outbox_ += bytes;
    if (!pacer_->isActive()) pacer_->start();
}

void TcpDeviceHost::drain() {
    const qint32 rate = deviceRate_ > 0 ? deviceRate_ : pacedBaud_;
    const double t = now();
    // Ten bits a byte: at 115200 baud one millisecond earns 11.52 bytes. Eleven go out and 0.52
    // stays for the next tick.
    credit_ += (t - lastDrain_) * rate / 10.0;
    lastDrain_ = t;
    const qint64 n = std::min<qint64>(outbox_.size(), static_cast<qint64>(std::floor(credit_)));
    if (n > 0 && client_) {
        client_->write(outbox_.left(n));
        outbox_.remove(0, n);
        credit_ -= n;
    }
    if (outbox_.isEmpty() || !client_) {
        outbox_.clear();
        pacer_->stop();
    }
}

void TcpDeviceHost::after(double seconds, std::function<void()> fn) {
    // Bound to this object, so the callback is dropped if the host is destroyed first.
    QTimer::singleShot(static_cast<int>(std::lround(std::max(0.0, seconds) * 1000.0)),
                       Qt::PreciseTimer, this, std::move(fn));
}

void TcpDeviceHost::setRate(qint32 baud) { deviceRate_ = baud; }

void TcpDeviceHost::vanish() {
    if (!client_) return;
    QTcpSocket* sock = client_;
    client_ = nullptr;
    sock->disconnect(this);
    sock->abort();
    sock->deleteLater();
    outbox_.clear();
    device_.closed();
}
