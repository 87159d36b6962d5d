#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <memory>
#include <stdexcept>

// A failure of the serial line itself: a port that cannot be opened, a device that vanished,
// a read or write the operating system refused. `what()` is the text a user sees; the
// operating system's own wording is kept in `detail()`.
class SerialError : public std::runtime_error {
public:
    enum class Kind {
        Failure,       // anything else
        AccessDenied,  // the operating system does not let this user open the device
    };

    explicit SerialError(const QString& message, const QString& detail = QString(),
                         Kind kind = Kind::Failure)
        : std::runtime_error(message.toStdString()), detail_(detail), kind_(kind) {}
    const QString& detail() const { return detail_; }
    Kind kind() const { return kind_; }

    // An open refused for lack of permission: "`what`: `detail`", followed by the platform's
    // advice on how to get access to serial devices where it has some.
    static SerialError accessDenied(const QString& what, const QString& detail);

private:
    QString detail_;
    Kind kind_;
};

// One serial line: 8 data bits, no parity, 1 stop bit, no flow control.
//
// Time-out rules: read() returns as soon as `maxBytes` have arrived, or when `timeout` seconds
// have passed since it began, with whatever arrived by then (possibly nothing). write() blocks
// until every byte has been handed to the line. DTR and RTS may be set while the port is
// closed: the states are recorded and applied as the port opens.
class SerialPort {
public:
    virtual ~SerialPort() = default;

    virtual QString name() const = 0;
    // Opens the port at the current rate; throws SerialError.
    virtual void open() = 0;
    // Closes the port; closing a closed port does nothing.
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Sets the line rate, open or closed. Nominal rates are passed through as they are.
    virtual void setBaudRate(qint32 baud) = 0;
    virtual qint32 baudRate() const = 0;

    // Asserts (true) or releases (false) a modem line.
    virtual void setDtr(bool asserted) = 0;
    virtual void setRts(bool asserted) = 0;
    // False for lines that cannot carry DTR/RTS (pseudo-terminals, TCP); setting them is then
    // accepted and has no effect.
    virtual bool hasModemLines() const = 0;

    // Reads up to `maxBytes` within `timeout` seconds (see the time-out rules above).
    virtual QByteArray read(qint64 maxBytes, double timeout) = 0;
    // Number of received bytes waiting to be read.
    virtual qint64 bytesWaiting() = 0;
    // Blocking write of all bytes.
    virtual void write(const QByteArray& bytes) = 0;
    // Drops received bytes not yet read / bytes not yet sent.
    virtual void discardInput() = 0;
    virtual void discardOutput() = 0;
};

// One entry of the port listing.
struct PortInfo {
    QString device;       // the name to open: /dev/ttyUSB0, COM5, socket://127.0.0.1:7000
    QString description;  // human-readable adapter description, may be empty
    QString hwid;         // "USB VID:PID=1A86:7523 SER=..." for USB ports, "n/a" otherwise
    quint16 vid = 0;      // USB vendor number, 0 when not a USB port
    quint16 pid = 0;      // USB product number, 0 when not a USB port
    bool hasUsbId() const { return vid != 0 || pid != 0; }
};

// Formats the hardware-id text of a USB port.
QString usbHwid(quint16 vid, quint16 pid, const QString& serial = QString());

// Creates port objects by name (not yet opened).
class PortFactory {
public:
    virtual ~PortFactory() = default;
    virtual std::unique_ptr<SerialPort> create(const QString& name) = 0;
};

// Lists the serial ports present now, in the platform's order.
class PortLister {
public:
    virtual ~PortLister() = default;
    virtual QList<PortInfo> ports() = 0;
};
