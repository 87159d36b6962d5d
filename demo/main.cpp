// The demo: the real bridge (hub, tray icon, WebSocket endpoint, board link) with a simulated
// ZorviCam board plugged in, or with a board served by another process over socket:// or by a
// port server over rfc2217://.
#include "bridge/app.h"
#include "bridge/desktop/headless.h"
#include "bridge/desktop/trayusable.h"
#include "demo/externalboard.h"
#include "demo/simulatedboard.h"
#include "platform/arguments.h"
#include "platform/stdinlines.h"
#include "serial/clock.h"
#include "serial/logline.h"
#include "serial/rfc2217port.h"
#include "serial/socketport.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

// The checked command line. An empty `boardUrl` selects the simulated board, and `format` matters
// only for that board.
struct DemoOptions {
    QString boardUrl;
    SimulatedBoard::Format format = SimulatedBoard::Format::Rgb565;
    quint16 wsPort = 9988;
    bool unplugged = false;
    bool confirmUpdates = false;
};

const char* const kUsage =
    "Usage: zorvicam-demo [--board URL] [--format gray|rgb565|jpeg]\n"
    "                     [--ws-port N] [--unplugged] [--confirm-updates]\n"
    "Runs the ZorviCam bridge with a simulated board plugged in. Type \"unplug\" or \"plug\"\n"
    "and Enter to take the board away or bring it back.\n"
    "  --board URL     use the board at socket://HOST:PORT, rfc2217://HOST:PORT or on a serial\n"
    "                  port (COM5, /dev/ttyUSB0) instead of the built-in one\n"
    "  --format F      frame buffer format of the built-in board (default rgb565)\n"
    "  --ws-port N     WebSocket port of the bridge (default 9988)\n"
    "  --unplugged     start with the board unplugged\n"
    "  --confirm-updates  answer the bridge's firmware-update questions with yes\n"
    "Lines for the built-in board: \"stall-flash\" makes its chip stop answering flash\n"
    "writes after the first, \"heal\" undoes it, \"flash-sha256 N\" prints the SHA-256 of\n"
    "the first N bytes of its flash.\n";

// Never returns, which lets parseOptions carry on after a failed check without a return of its
// own. The exit status 2 sets a mistake apart from --help, which ends with 0.
[[noreturn]] void usageError(const QString& message) {
    std::fprintf(stderr, "zorvicam-demo: %s\n\n%s", qUtf8Printable(message), kUsage);
    std::exit(2);
}

// Runs before the application object exists, so that --help and mistakes are answered without
// a display.
DemoOptions parseOptions(const QStringList& arguments) {
    QCommandLineParser parser;
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Show this help."));
    parser.addOption(help);
    const QCommandLineOption board(
        QStringLiteral("board"),
        QStringLiteral("Use the board at socket://HOST:PORT, rfc2217://HOST:PORT or on a serial "
                       "port instead of the built-in one."),
        QStringLiteral("url"));
    const QCommandLineOption format(
        QStringLiteral("format"),
        QStringLiteral("Frame buffer format of the built-in board: gray, rgb565 or jpeg."),
        QStringLiteral("format"), QStringLiteral("rgb565"));
    const QCommandLineOption wsPort(QStringLiteral("ws-port"),
                                    QStringLiteral("WebSocket port of the bridge (9988)."),
                                    QStringLiteral("port"), QStringLiteral("9988"));
    const QCommandLineOption unplugged(
        QStringLiteral("unplugged"),
        QStringLiteral("Start with the board unplugged; \"plug\" brings it in."));
    const QCommandLineOption confirmUpdates(
        QStringLiteral("confirm-updates"),
        QStringLiteral("Answer firmware-update questions with yes, without asking."));
    parser.addOptions({board, format, wsPort, unplugged, confirmUpdates});
    if (!parser.parse(arguments)) usageError(parser.errorText());
    if (parser.isSet(help)) {
        std::fputs(kUsage, stdout);
        std::exit(0);
    }
    if (!parser.positionalArguments().isEmpty())
        usageError(
            QStringLiteral("unexpected argument %1").arg(parser.positionalArguments().first()));

    DemoOptions options;
    options.boardUrl = parser.value(board);
    // A serial port's own name (COM5, /dev/ttyUSB0) is taken as it is; anything else that
    // looks like a URL must be one of the two the port factory serves.
    if (parser.isSet(board) && (options.boardUrl.isEmpty() ||
                                (options.boardUrl.contains(QLatin1String("://")) &&
                                 !SocketPort::isSocketUrl(options.boardUrl) &&
                                 !Rfc2217Port::isRfc2217Url(options.boardUrl))))
        usageError(QStringLiteral("--board takes socket://HOST:PORT, rfc2217://HOST:PORT or a "
                                  "serial port, not %1")
                       .arg(options.boardUrl));
    if (!SimulatedBoard::parseFormat(parser.value(format), &options.format))
        usageError(QStringLiteral("unknown format %1").arg(parser.value(format)));
    bool ok = false;
    const uint port = parser.value(wsPort).toUInt(&ok);
    if (!ok || port == 0 || port > 65535)
        usageError(QStringLiteral("bad WebSocket port %1").arg(parser.value(wsPort)));
    options.wsPort = quint16(port);
    options.unplugged = parser.isSet(unplugged);
    options.confirmUpdates = parser.isSet(confirmUpdates);
    return options;
}

// The bridge serves the viewer itself, so the page has the bridge's own origin and needs no
// consent.
QString viewerUrl(quint16 wsPort) {
    return QStringLiteral("http://localhost:%1/").arg(wsPort);
}

void printBanner(const DemoBoard& board, quint16 wsPort, bool confirmUpdates) {
    logline::write(QStringLiteral("ZorviCam demo: the bridge serves ws://localhost:%1/stream with "
                                  "%2 on %3.")
                       .arg(wsPort)
                       .arg(board.description(), board.portName()));
    logline::write(
        QStringLiteral("Open %1 in a browser to see the camera.").arg(viewerUrl(wsPort)));
    // Without a display, or on a desktop without a system tray, there is no tray menu to
    // choose Exit from.
    logline::write(QStringLiteral("Type \"unplug\" or \"plug\" and Enter to take the board away "
                                  "or bring it back; %1 to end.")
                       .arg(tray_usable() ? QStringLiteral("choose Exit in the tray menu")
                                          : QStringLiteral("press Ctrl-C")));
    logline::write(
        QStringLiteral("Firmware update: serve %1 over HTTP (for example "
                       "\"python3 -m http.server -d %1 8000\") and give the page's "
                       "\"Update firmware\" section the URL "
                       "http://localhost:8000/zorvicam-fw-0.6.2.bin, or pick the "
                       "file there%2.")
            .arg(QStringLiteral(ZC_DEMO_FIRMWARE_DIR),
                 tray_usable() ? QStringLiteral(" or in the tray's \"Update board firmware\u2026\"")
                               : QString()));
    if (!confirmUpdates)
        logline::write(
            QStringLiteral("Updates wait for a Yes at the bridge's question; start the "
                           "demo with --confirm-updates to allow them without asking."));
}

// Carries out one typed line. StdinLines has already trimmed it, so plain comparison is enough,
// but the commands are case-sensitive. An empty line is ignored, and any other unmatched line gets
// a hint.
void handleLine(DemoBoard& board, const QString& line) {
    if (line == QLatin1String("unplug")) {
        // unplug() and plug() report nothing back, so the state is looked at first to log what
        // really happened.
        if (!board.isPlugged()) {
            logline::write(QStringLiteral("[demo] the board is already unplugged"));
            return;
        }
        board.unplug();
        logline::write(QStringLiteral("[demo] board unplugged from %1").arg(board.portName()));
    } else if (line == QLatin1String("plug")) {
        if (board.isPlugged()) {
            logline::write(QStringLiteral("[demo] the board is already plugged in"));
            return;
        }
        board.plug();
        logline::write(QStringLiteral("[demo] board plugged in on %1").arg(board.portName()));
    } else if (auto* sim = dynamic_cast<SimulatedBoard*>(&board);
               sim && (line == QLatin1String("stall-flash") || line == QLatin1String("heal"))) {
        // Both commands share this branch: "stall-flash" passes true and "heal" passes false.
        // `sim` is null for a board in another process, so there these words end up as unknown
        // commands. The variable stays in scope for the branches that follow, which is why the
        // next one can test it again.
        sim->setFlashStall(line == QLatin1String("stall-flash"));
        logline::write(QStringLiteral("[demo] flash writes %1")
                           .arg(line == QLatin1String("heal") ? QStringLiteral("answered")
                                                              : QStringLiteral("stall")));
    } else if (sim && line.startsWith(QLatin1String("flash-sha256 "))) {
        bool ok = false;
        // 13 is the length of "flash-sha256 " with its blank. Base 0 takes the base from the
        // prefix, so "4096" and "0x1000" mean the same length, while a leading zero means octal:
        // "010" is 8.
        const uint length = line.mid(13).trimmed().toUInt(&ok, 0);
        // Exactly 16 MiB, 16777216 bytes, is still accepted. The bound keeps a mistyped number
        // from requesting a slice of up to 4 GiB.
        if (!ok || length > 16u * 1024 * 1024) {
            logline::write(QStringLiteral("[demo] flash-sha256 takes a length up to 16 MiB"));
            return;
        }
        logline::write(
            QStringLiteral("[demo] flash sha256 %1 %2").arg(length).arg(sim->flashSha256(length)));
    } else if (!line.isEmpty()) {
        // Also reached by "flash-sha256" without a number: trimming removed the blank that the
        // prefix test needs.
        logline::write(
            QStringLiteral("[demo] unknown command \"%1\"; try unplug or plug").arg(line));
    }
}

}  // namespace

int main(int argc, char** argv) {
    const DemoOptions options = parseOptions(program_arguments(argc, argv));

    useOffscreenWithoutDisplay();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("zorvicam-demo"));
    // The bridge lives in the tray; closing some other window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    Clock& clock = SteadyClock::instance();
    std::unique_ptr<DemoBoard> board;
    if (!options.boardUrl.isEmpty())
        board = std::make_unique<ExternalBoard>(options.boardUrl);
    else
        board = std::make_unique<SimulatedBoard>(clock, options.format);

    if (options.unplugged) board->unplug();

    StdinLines input;
    QObject::connect(&input, &StdinLines::lineRead,
                     [&board](const QString& line) { handleLine(*board, line); });

    // What reaches the board is shown here, since the board has no screen of its own.
    QTimer news;
    QObject::connect(&news, &QTimer::timeout, [&board] {
        for (const QString& line : board->takeNews()) logline::write(line);
    });
    news.start(250);

    BridgeEnv env;
    // Said once the bridge listens: a page opened on it at once finds it there.
    env.onListening = [&] { printBanner(*board, options.wsPort, options.confirmUpdates); };
    env.ports = &board->factory();
    env.lister = &board->lister();
    env.clock = &clock;
    env.wsPort = options.wsPort;
    env.confirmUpdates = options.confirmUpdates;
    env.unconfirmedHint =
        QStringLiteral("start the demo with --confirm-updates to allow updates without asking");
    const int status = runBridge(app, env);
    // The board link's worker may still be inside an exchange with the board when the bridge
    // returns (exit does not wait for it), so the board is left for the process end to reclaim,
    // held where the end of the process still finds it.
    static DemoBoard* const leftForTheEnd = board.release();
    (void)leftForTheEnd;
    return status;
}
