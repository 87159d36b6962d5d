#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

// Reads lines typed on standard input without blocking the event loop. Each complete line is
// delivered, without its line end, on the thread that owns this object. End of input just stops
// the reading.
class StdinLines : public QObject {
    Q_OBJECT
  public:
    explicit StdinLines(QObject* parent = nullptr);

  signals:
    // One line of input, trimmed of surrounding blanks.
    void lineRead(const QString& line);

  private:
    void readAvailable();

    QSocketNotifier* notifier_;
    QByteArray pending_;
};
