#pragma once

#include "serial/device.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <mutex>

// Pixel format of the frames the board model serves.
enum class FrameFormat { Gray, Rgb565, Jpeg };

// A ZorviCam board running MaixPy, as seen from its serial port.
//
// Restarts when DTR and RTS are released after the port opens (over TCP, where no modem lines
// cross, every new connection is a restart) and prints its start-up text, ending with the
// welcome line. Then a REPL with the ">>> " prompt: Ctrl-C interrupts, typed lines are echoed,
// and the line that re-initialises the REPL port with ide=True moves the board into IDE mode at
// the rate it names. In IDE mode it serves the binary debug protocol: firmware version, status,
// script execution (a script that takes snapshots starts the camera), a moving QVGA test
// pattern as grayscale, RGB565 or JPEG, file saves with their SHA-256 checked, reset,
// attributes and the transmit buffer. Faults are injected through Options.
//
// Callbacks and accessors are serialised by an internal lock, so tests and the demo may read
// the model's state from another thread.
class MaixPyBoard : public Device {
  public:
    struct Options {
        FrameFormat format = FrameFormat::Rgb565;
        quint32 versionMajor = 0, versionMinor = 5, versionPatch = 0;
        int jpegQuality = 92;
        // From the restart to the first line of start-up text, seconds.
        double bootDelay = 0.3;

        // --- fault injection ---
        bool silent = false;            // never sends a byte
        bool noPrompt = false;          // ignores Ctrl-C and typed lines
        bool textAfterWelcome = false;  // the welcome line is followed at once by more text
        bool endlessChatter = false;    // after Ctrl-C, prints without ever pausing
        int shortReplyOpcode = -1;      // replies to this opcode stop after shortReplyBytes
        int shortReplyBytes = 0;
        int lateReplyOpcode = -1;  // replies to this opcode come lateReplySeconds late
        double lateReplySeconds = 0;
        int vanishOnOpcode = -1;  // the device disappears after its (possibly short) reply
    };

    MaixPyBoard();
    explicit MaixPyBoard(Options options);

    // Device
    void attach(Wire* wire) override;
    void opened() override;
    void closed() override;
    void linesChanged(bool dtr, bool rts) override;
    void received(const QByteArray& bytes) override;

    // Format of the frames served from now on.
    void setFrameFormat(FrameFormat format);
    // Firmware version reported from now on (the composite board sets the one in its flash).
    void setFirmwareVersion(quint32 major, quint32 minor, quint32 patch);
    // Files stored by saves whose digest matched, by name.
    QHash<QString, QByteArray> savedFiles() const;
    // Saves refused because their digest did not match.
    int digestFailures() const;
    bool cameraRunning() const;
    // The text of the last script sent for execution.
    QString lastScript() const;
    // True once the REPL has been switched into IDE mode (until the next restart).
    bool ideMode() const;
    bool frameBufferEnabled() const;
    // Number of restarts so far (power-on, reset lines, reset command, new TCP connection).
    int restarts() const;
    // Queues text in the board's transmit buffer, as a script's output would.
    void queueOutput(const QByteArray& text);
    // Picture number `index` of the moving test pattern, as RGB888 (320 x 240 x 3 bytes); the
    // n-th frame request (from 0) shows picture n.
    static QByteArray testPattern(quint32 index);

    static constexpr quint32 kWidth = 320;
    static constexpr quint32 kHeight = 240;
    static constexpr quint32 kPatternPeriod = 80;

  private:
    enum class State { Off, Booting, Repl, Switching, Ide };

    void restart();
    void send(const QByteArray& bytes);
    void replBytes(const QByteArray& bytes);
    void runLine(const QByteArray& line);
    void startChatter(quint64 generation);
    void chatterLine(quint64 generation, quint64 chatter);
    void ideBytes();
    bool handleBootloaderWord();
    void command(quint8 opcode, quint32 length, const QByteArray& args, const QByteArray& payload);
    void reply(quint8 opcode, quint32 length, QByteArray bytes);
    void saveFile(const QByteArray& message);
    void snapshot();

    mutable std::recursive_mutex mutex_;
    Options options_;
    State state_ = State::Off;
    quint64 generation_ = 0;         // bumped by restarts: stale timers do nothing
    quint64 chatterGeneration_ = 0;  // bumped by closes: endless output stops
    bool linesHeld_ = true;
    int restarts_ = 0;
    QByteArray line_;
    QByteArray in_;
    bool camera_ = false;
    bool scriptRunning_ = false;
    bool fbEnabled_ = false;
    quint32 frameIndex_ = 0;
    QByteArray frameBytes_;
    quint32 frameWord_ = 0;
    QString lastScript_;
    QHash<QString, QByteArray> files_;
    int digestFailures_ = 0;
    quint32 saveStatus_ = 0;
    QHash<qint16, qint16> attrs_;
    QByteArray txBuffer_;
    quint32 chatterLines_ = 0;
};
