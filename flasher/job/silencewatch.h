#pragma once

#include "serial/serialport.h"

#include <QString>

#include <memory>

class Burnlet;

// Watches the loader's serial port for a board that has stopped answering. Once armed, every
// read that brings nothing adds to the silence since the board last sent a byte: each 10 s of
// it the job warns what is waiting and what to check, and after 50 s the read throws
// SilentBoardError, which ends the job (within 60 s of silence, however long each request
// would still wait). Operations that are silent by nature (a chip erase) announce how long
// they may take with allow(). Everything else is passed to the port as it is.
class SilenceWatchPort : public SerialPort {
  public:
    // Seconds of silence between two warnings, and warnings before the job gives up.
    static constexpr double kWarnEvery = 10.0;
    static constexpr int kWarnings = 4;

    SilenceWatchPort(std::unique_ptr<SerialPort> port, Burnlet& job);

    // Starts counting silence from now (the board has answered the ISP greeting).
    void arm();
    // The board may stay silent for `seconds` from now without counting as silent.
    void allow(double seconds);

    QString name() const override { return port_->name(); }
    void open() override { port_->open(); }
    void close() override { port_->close(); }
    bool isOpen() const override { return port_->isOpen(); }
    void setBaudRate(qint32 baud) override { port_->setBaudRate(baud); }
    qint32 baudRate() const override { return port_->baudRate(); }
    void setDtr(bool asserted) override { port_->setDtr(asserted); }
    void setRts(bool asserted) override { port_->setRts(asserted); }
    bool hasModemLines() const override { return port_->hasModemLines(); }
    QByteArray read(qint64 maxBytes, double timeout) override;
    qint64 bytesWaiting() override;
    void write(const QByteArray& bytes) override { port_->write(bytes); }
    void discardInput() override { port_->discardInput(); }
    void discardOutput() override { port_->discardOutput(); }

  private:
    void heard();
    void check();

    std::unique_ptr<SerialPort> port_;
    Burnlet& job_;
    bool armed_ = false;
    double quietSince_ = 0;  // the last byte, the arming, or the end of an allowance
    int warned_ = 0;
};
