/*
 * Declares a serial port that stores the wanted rate and line states itself, so they can be set
 * before open(), which applies them. Reads and writes block, with read time-outs measured on the
 * given clock. fail() turns Qt errors into SerialError exceptions.
 */
#pragma once

#include "clock.h"
#include "serialport.h"

#include <memory>

class QSerialPort;

// The platform serial port (/dev/ttyUSB0, COM5, ...) through Qt SerialPort, used blocking on
// the thread that created it.
class QtSerialPortBackend : public SerialPort {
public:
    explicit QtSerialPortBackend(const QString& name, Clock& clock = SteadyClock::instance());
    ~QtSerialPortBackend() override;

    QString name() const override { return name_; }
    void open() override;
    void close() override;
    bool isOpen() const override;
    void setBaudRate(qint32 baud) override;
    qint32 baudRate() const override { return baud_; }
    void setDtr(bool asserted) override;
    void setRts(bool asserted) override;
    bool hasModemLines() const override { return modemLines_; }
    QByteArray read(qint64 maxBytes, double timeout) override;
    qint64 bytesWaiting() override;
    void write(const QByteArray& bytes) override;
    void discardInput() override;
    void discardOutput() override;

private:
    void applyLines();
    void armRead();
    [[noreturn]] void fail(const QString& what);

    QString name_;
    // Held by reference, so the clock must outlive the port.
    Clock& clock_;
    std::unique_ptr<QSerialPort> port_;
    qint32 baud_ = 115200;
    bool dtr_ = true;
    bool rts_ = true;
    // Stays false once Qt refuses a DTR or RTS change; setDtr() and setRts() then only store the
    // state.
    bool modemLines_ = true;
};
