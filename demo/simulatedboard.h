#pragma once

#include "demo/demoboard.h"
#include "serial/fakeport.h"

#include <QHash>

#include <memory>

class MaixPyBoard;

// The simulated MaixPy board in this process, on a simulated serial port that carries bytes at
// the real line rate, so the picture rate is what a real board's line would allow.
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

    // Parses "gray", "rgb565" or "jpeg"; false for anything else.
    static bool parseFormat(const QString& text, Format* format);
    static QString formatName(Format format);

  private:
    FakeSerialBus bus_;
    std::unique_ptr<MaixPyBoard> board_;
    Format format_;
    QString lastScript_;
    bool lastCamera_ = false;
    QHash<QString, QByteArray> reportedFiles_;
};
