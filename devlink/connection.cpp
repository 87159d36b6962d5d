#include "devlink/streamer.h"
#include "serial/logline.h"

namespace {
constexpr int kOpenAttempts = 5;
constexpr double kBusyPause = 0.010;   // after reading bytes that were waiting
constexpr double kQuietPause = 0.100;  // between polls that found nothing
constexpr int kQuietPollsPerSecond = 10;
}  // namespace

QByteArray ZorviStreamer::read_until(qint64 min_num_bytes, const QByteArray& ending,
                                     double quiet_limit) {
    const Deadline bound(clock_, read_until_bound);
    QByteArray data = readReply(min_num_bytes);
    const double quietPolls = kQuietPollsPerSecond * quiet_limit;
    int quiet = 0;
    for (;;) {
        SerialPort& port = openPort();
        const qint64 waiting = port.bytesWaiting();
        if (waiting > 0) {
            for (qint64 left = waiting; left > 0;) {
                const QByteArray piece = port.read(std::min(left, read_chunk), timeout);
                if (piece.isEmpty()) break;
                data += piece;
                left -= piece.size();
            }
            // Silence is bounded by the quiet limit; a board that never falls silent is
            // bounded here, or it would hold the link while its bytes pile up.
            if (bound.expired()) break;
            clock_.sleepFor(kBusyPause);
            quiet = 0;
            continue;
        }
        if (data.endsWith(ending)) break;
        if (++quiet >= quietPolls) break;
        clock_.sleepFor(kQuietPause);
    }
    return data;
}

bool ZorviStreamer::waitReady(qint64 min_num_bytes, const QByteArray& message) {
    const QByteArray data = read_until(min_num_bytes, message);
    return !data.isEmpty() && data.endsWith(message);
}

void ZorviStreamer::start(const QString& portName) {
    logline::write(QStringLiteral("[ZorviStreamer] starting ZorviStreamer"));
    port = portName;
    connected = false;
    open_denied = false;
    firmware.reset();

    // Replacing the object closes the previous port, without a reset command.
    serial = ports_.create(portName);
    serial->setBaudRate(init_baudrate);

    // Recorded while closed and applied as the port opens: it opens with DTR released and RTS
    // asserted, which holds the board in reset until the lines are released below.
    serial->setDtr(false);
    serial->setRts(true);
    clock_.sleepFor(0.1);
    serial->setRts(false);
    clock_.sleepFor(0.1);
    serial->setRts(true);

    logline::write(QStringLiteral("[ZorviStreamer] opening port"));
    bool opened = false;
    for (int attempt = 0; attempt < kOpenAttempts && !opened; ++attempt) {
        try {
            serial->open();
            opened = true;
        } catch (const std::exception& e) {
            const auto* serialError = dynamic_cast<const SerialError*>(&e);
            open_denied = serialError && serialError->kind() == SerialError::Kind::AccessDenied;
            // The text carries a line break of its own, so an empty line follows it.
            logline::write(QStringLiteral("--- ERROR opening port: %1 ---\n")
                               .arg(QString::fromUtf8(e.what())));
            clock_.sleepFor(1.0);
        }
    }
    if (!opened) {
        logline::write(QStringLiteral("[ZorviStreamer] cannot open port , retry = 0"));
        return;
    }
    logline::write(QStringLiteral("[ZorviStreamer] openned port"));
    if (!startSequence()) return;
    connected = true;
    logline::write(QStringLiteral("[ZorviStreamer] ZorviStreamer ready"));
}

// Steps after the port opened: welcome line, REPL, mode switch, first commands. False on the
// early exits, which are logged; port failures and short replies propagate.
bool ZorviStreamer::startSequence() {
    // Releasing both lines lets the board run: it restarts and prints its start-up text.
    serial->setDtr(false);
    serial->setRts(false);
    clock_.sleepFor(0.1);

    if (!waitReady(64, welcome_line)) {
        logline::write(QStringLiteral("No welcome message"));
        return false;
    }
    serial->discardInput();
    serial->discardOutput();

    serial->write(QByteArrayLiteral("\r\n\x03"));
    clock_.sleepFor(0.5);
    if (!waitReady(64, prompt)) {
        logline::write(QStringLiteral("[ZorviStreamer] could not enter repl"));
        return false;
    }

    serial->write(mode_code);
    // The REPL echoes what is typed; only its first line is read here, the rest is dropped
    // with the input buffer after the rate switch.
    const Deadline echo(clock_, timeout);
    QByteArray line;
    while (!line.endsWith("\r\n") && !echo.expired()) {
        const QByteArray b = serial->read(1, std::min(timeout, echo.remaining()));
        if (b.isEmpty()) break;
        line += b;
    }
    clock_.sleepFor(1.0);

    serial->setBaudRate(comm_baudrate);
    serial->discardInput();
    serial->discardOutput();
    clock_.sleepFor(0.5);

    query_status();
    firmware = fw_version();
    if (*firmware != Version{0, 5, 0})
        logline::write(QStringLiteral("[ZorviStreamer] firmware version incorrect"));
    stop_script();
    enable_fb(1);
    return true;
}

void ZorviStreamer::stop() {
    try {
        if (connected) reset_board();
        connected = false;
        if (serial) {
            serial->close();
            serial.reset();
        }
    } catch (...) {
        // Stopping must always be possible: a board that vanished cannot be reset or closed
        // cleanly, and that is no reason to fail.
    }
}
