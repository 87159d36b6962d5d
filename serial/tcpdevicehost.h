#pragma once

#include "device.h"

#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QPointer>

class QTcpServer;
class QTcpSocket;
class QTimer;

// Serves a device model on a TCP port, for socket://HOST:PORT clients (a simulator in a
// process of its own). One client at a time: a new connection replaces the old one. No line
// changes cross TCP, so the device sees every new connection as opened() on a wire whose
// carriesLines() is false. Runs on the thread of its Qt event loop.
class TcpDeviceHost : public QObject, public Wire {
    Q_OBJECT
public:
    // `pacedBaud` > 0 sends the device's bytes at that line rate (10 bits a byte), or at the
    // rate the device sets with setRate(); 0 sends them at once.
    TcpDeviceHost(Device& device, qint32 pacedBaud = 0, QObject* parent = nullptr);
    ~TcpDeviceHost() override;

    // Listens on `address`:`port` (0 picks a free port); false when that fails.
    bool listen(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    quint16 port() const;
    QString url() const;

    // Wire
    double now() const override;
    void send(const QByteArray& bytes) override;
    void after(double seconds, std::function<void()> fn) override;
    void setRate(qint32 baud) override;
    bool carriesLines() const override { return false; }
    void vanish() override;

private:
    void onNewConnection();
    void onReadyRead();
    void onDisconnected();
    void drain();

    Device& device_;
    QTcpServer* server_;
    QPointer<QTcpSocket> client_;
    QTimer* pacer_;
    QByteArray outbox_;
    qint32 pacedBaud_;
    qint32 deviceRate_ = 0;
    double credit_ = 0;
    double lastDrain_ = 0;
};
