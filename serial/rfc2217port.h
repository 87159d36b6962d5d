#pragma once

#include "clock.h"
#include "rfc2217session.h"
#include "serialport.h"

#include <memory>

class QTcpSocket;

// A serial port on a port server (ser2net and the like) reached over Telnet with the
// COM-PORT-OPTION: the name is rfc2217://HOST:PORT. Rates, data format, DTR and RTS travel to
// the server's real port, discarding input purges the server's buffer, and 0xFF data bytes are
// doubled on the wire. Used blocking on the thread that created it.
//
// Opening waits for the server to take up COM-PORT-OPTION and to confirm the line settings;
// a rate change while open waits for its confirmation. Both waits are bounded by
// kConfirmSeconds on the port's clock.
class Rfc2217Port : public SerialPort {
  public:
    static constexpr double kConfirmSeconds = 3.0;

    explicit Rfc2217Port(const QString& name, Clock& clock = SteadyClock::instance());
    ~Rfc2217Port() override;

    // True for names of the form rfc2217://HOST:PORT.
    static bool isRfc2217Url(const QString& name);

    QString name() const override { return name_; }
    void open() override;
    void close() override;
    bool isOpen() const override;
    void setBaudRate(qint32 baud) override;
    qint32 baudRate() const override { return baud_; }
    void setDtr(bool asserted) override;
    void setRts(bool asserted) override;
    // The server carries both lines to its port; whether that port has them is its business.
    bool hasModemLines() const override { return true; }
    QByteArray read(qint64 maxBytes, double timeout) override;
    qint64 bytesWaiting() override;
    void write(const QByteArray& bytes) override;
    void discardInput() override;
    void discardOutput() override;

  private:
    void requireOpen() const;
    // Moves what the socket holds through the Telnet session into `data_`, sends the replies
    // the session owes, and waits up to `seconds` for something to arrive when nothing did.
    // Returns false when the connection is gone.
    bool pump(double seconds);
    void send(const QByteArray& wire);
    // Sends `request` and waits for the server's answer to `code`; returns it.
    QByteArray confirm(quint8 code, const QByteArray& request, const QString& what);
    void confirmRate();
    [[noreturn]] void dropped();
    [[noreturn]] void closedWhileOpening();

    // Caps the server's own words kept for an error message.
    static constexpr int kMaxServerText = 200;

    QString name_;
    Clock& clock_;
    std::unique_ptr<QTcpSocket> socket_;
    std::unique_ptr<rfc2217::Session> session_;
    QByteArray data_;
    qint32 baud_ = 115200;
    bool dtr_ = true;
    bool rts_ = true;
};
