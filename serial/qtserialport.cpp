#include "qtserialport.h"

#include "portaccess.h"

#include <QSerialPort>

#include <algorithm>
#include <cmath>

namespace {
// Rounds up, so that 0.0004 s becomes 1 ms and not 0. A negative time gives 0, and the upper bound
// keeps the result within an int.
int toMs(double seconds) {
    return static_cast<int>(std::clamp(std::ceil(seconds * 1000.0), 0.0, 2.0e9));
}
}  // namespace

QtSerialPortBackend::QtSerialPortBackend(const QString& name, Clock& clock)
    : name_(name), clock_(clock), port_(std::make_unique<QSerialPort>()) {
    port_->setPortName(systemPortName(name));
}

QtSerialPortBackend::~QtSerialPortBackend() { close(); }

void QtSerialPortBackend::fail(const QString& what) {
    // Taken before clearError, which resets the text along with the code.
    const QString detail = port_->errorString();
    // Qt reports a port that another program holds as a permission error too; only a device
    // this user may not open gets the advice on access.
    const bool permission = port_->error() == QSerialPort::PermissionError;
    const bool denied = permission && portAccessDenied(name_);
    // Qt keeps an error until it is cleared, and the checks in read and bytesWaiting would take a
    // leftover one for a new failure.
    port_->clearError();
    if (denied) throw SerialError::accessDenied(what, detail);
    // An open refused with the device itself open to this user: another program holds it
    // (Qt's lock file, or exclusive use).
    if (permission && !port_->isOpen())
        throw SerialError(what + QStringLiteral(": ") + portBusyReason(name_), detail);
    throw SerialError(what + QStringLiteral(": ") + detail, detail);
}

void QtSerialPortBackend::open() {
    if (port_->isOpen()) return;
    // Set while the port is still closed; Qt applies these settings as part of opening it.
    port_->setBaudRate(baud_);
    port_->setDataBits(QSerialPort::Data8);
    port_->setParity(QSerialPort::NoParity);
    port_->setStopBits(QSerialPort::OneStop);
    port_->setFlowControl(QSerialPort::NoFlowControl);
    if (!port_->open(QIODevice::ReadWrite)) fail(QStringLiteral("could not open port %1").arg(name_));
    applyLines();
}

void QtSerialPortBackend::applyLines() {
    // A pseudo-terminal has no modem-control lines: Qt refuses the request. That is reported
    // through hasModemLines() rather than as a failure.
    const bool ok = port_->setDataTerminalReady(dtr_) && port_->setRequestToSend(rts_);
    if (!ok) {
        // Nothing sets this back to true, so from here on setDtr and setRts only store the wanted
        // state.
        modemLines_ = false;
        port_->clearError();
    }
}

void QtSerialPortBackend::close() {
    if (port_ && port_->isOpen()) port_->close();
}

bool QtSerialPortBackend::isOpen() const { return port_->isOpen(); }

void QtSerialPortBackend::setBaudRate(qint32 baud) {
    // Stored before the device is asked, so baudRate() gives the requested rate even when the
    // change fails and this throws.
    baud_ = baud;
    if (port_->isOpen() && !port_->setBaudRate(baud))
        fail(QStringLiteral("could not set %1 baud on %2").arg(baud).arg(name_));
}

void QtSerialPortBackend::setDtr(bool asserted) {
    dtr_ = asserted;
    if (port_->isOpen() && modemLines_ && !port_->setDataTerminalReady(asserted)) {
        modemLines_ = false;
        port_->clearError();
    }
}

void QtSerialPortBackend::setRts(bool asserted) {
    rts_ = asserted;
    if (port_->isOpen() && modemLines_ && !port_->setRequestToSend(asserted)) {
        modemLines_ = false;
        port_->clearError();
    }
}

// Qt's Windows back end learns of incoming bytes from a comm event that starts the next read;
// where that event never comes (Wine on a pseudo-terminal ends it at once with an error), no
// read is ever started and the port looks silent. A read of the empty buffer starts one on every
// system; it cannot take a byte, since bytes reach the buffer only inside the waits below.
void QtSerialPortBackend::armRead() {
    if (port_->bytesAvailable() > 0) return;
    char none = 0;
    port_->read(&none, 1);
}

QByteArray QtSerialPortBackend::read(qint64 maxBytes, double timeout) {
    if (!port_->isOpen()) throw SerialError(QStringLiteral("port %1 is not open").arg(name_));
    QByteArray out;
    const Deadline deadline(clock_, timeout);
    while (out.size() < maxBytes) {
        armRead();
        if (port_->bytesAvailable() == 0) port_->waitForReadyRead(0);
        if (port_->bytesAvailable() > 0) {
            out += port_->read(maxBytes - out.size());
            continue;
        }
        if (port_->error() != QSerialPort::NoError && port_->error() != QSerialPort::TimeoutError)
            fail(QStringLiteral("read from %1 failed").arg(name_));
        port_->clearError();
        if (deadline.expired()) break;
        port_->waitForReadyRead(std::max(1, toMs(deadline.remaining())));
    }
    return out;
}

qint64 QtSerialPortBackend::bytesWaiting() {
    if (!port_->isOpen()) throw SerialError(QStringLiteral("port %1 is not open").arg(name_));
    armRead();
    port_->waitForReadyRead(0);
    if (port_->error() != QSerialPort::NoError && port_->error() != QSerialPort::TimeoutError)
        fail(QStringLiteral("read from %1 failed").arg(name_));
    port_->clearError();
    return port_->bytesAvailable();
}

void QtSerialPortBackend::write(const QByteArray& bytes) {
    if (!port_->isOpen()) throw SerialError(QStringLiteral("port %1 is not open").arg(name_));
    if (port_->write(bytes) != bytes.size()) fail(QStringLiteral("write to %1 failed").arg(name_));
    while (port_->bytesToWrite() > 0) {
        // A wait that times out only means a slow line: at 300 baud about 30 bytes leave in a
        // second. The loop goes on until Qt's buffer is empty.
        if (!port_->waitForBytesWritten(1000) && port_->error() != QSerialPort::TimeoutError &&
            port_->error() != QSerialPort::NoError)
            fail(QStringLiteral("write to %1 failed").arg(name_));
        port_->clearError();
    }
}

void QtSerialPortBackend::discardInput() {
    if (port_->isOpen()) {
        port_->clear(QSerialPort::Input);
        // Empties whatever QSerialPort still holds for reading, so that the next read starts with
        // bytes that arrive later.
        port_->readAll();
    }
}

void QtSerialPortBackend::discardOutput() {
    if (port_->isOpen()) port_->clear(QSerialPort::Output);
}
