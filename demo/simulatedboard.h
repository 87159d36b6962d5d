#pragma once

#include "demo/demoboard.h"
#include "serial/fakeport.h"

#include <QHash>

#include <memory>

class ZorviCamBoard;

// The simulated ZorviCam in this process (a K210 whose flash holds MaixPy firmware 0.5.1), on a
// simulated serial port that carries bytes at the real line rate, so the picture rate and a
// firmware update take as long as a real board's line would allow.
class SimulatedBoard : public DemoBoard {
  public:
    enum class Format { Gray, Rgb565, Jpeg };

    // `format` is how the board hands out its frame buffer.
    SimulatedBoard(Clock& clock, Format format);
    ~SimulatedBoard() override;

    PortFactory& factory() override { return bus_; }
    PortLister& lister() override { return bus_; }
    QString portName() const override;
    QString description() const override;
    void plug() override;
    void unplug() override;
    bool isPlugged() const override;
    QStringList takeNews() override;

    // The chip stops answering flash writes after the first one (a board that hangs mid-update);
    // `false` makes it answer again.
    void setFlashStall(bool stall);
    // SHA-256 of the first `length` bytes of the board's flash, in hexadecimal.
    QString flashSha256(quint32 length) const;

    // Parses "gray", "rgb565" or "jpeg"; false for anything else.
    static bool parseFormat(const QString& text, Format* format);
    static QString formatName(Format format);

  private:
    FakeSerialBus bus_;
    std::unique_ptr<ZorviCamBoard> board_;
    int reportedBoots_ = 0;
    Format format_;
    QString lastScript_;
    bool lastCamera_ = false;
    QHash<QString, QByteArray> reportedFiles_;
};
