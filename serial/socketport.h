#pragma once

#include "clock.h"
#include "serialport.h"

#include <memory>

class QTcpSocket;

// A serial line carried raw over TCP: the name is socket://HOST:PORT, the convention of serial
// tools for serial-over-network servers. Rates and modem lines are accepted and have no effect
// (hasModemLines() is false). Used blocking on the thread that created it.
class SocketPort : public SerialPort {
public:
    explicit SocketPort(const QString& name, Clock& clock = SteadyClock::instance());
    ~SocketPort() override;

    // True for names of the form socket://HOST:PORT.
    static bool isSocketUrl(const QString& name);

    QString name() const override { return name_; }
    void open() override;
    void close() override;
    bool isOpen() const override;
    void setBaudRate(qint32 baud) override { baud_ = baud; }
    qint32 baudRate() const override { return baud_; }
    void setDtr(bool) override {}
    void setRts(bool) override {}
    bool hasModemLines() const override { return false; }
    QByteArray read(qint64 maxBytes, double timeout) override;
    qint64 bytesWaiting() override;
    void write(const QByteArray& bytes) override;
    void discardInput() override;
    void discardOutput() override {}

private:
    void requireOpen() const;

    QString name_;
    Clock& clock_;
    std::unique_ptr<QTcpSocket> socket_;
    qint32 baud_ = 115200;
};
