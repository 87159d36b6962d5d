// zorvicam-boardsim: the MaixPy board model served on socket://127.0.0.1:PORT. It ends on a
// "quit" line on standard input, and when standard input is a pipe that its writer closes (a
// terminal on standard input is not read).
#include "platform/stdinlines.h"
#include "serial/tcpdevicehost.h"
#include "sim/board/maixpyboard.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>
#include <memory>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Simulated ZorviCam board on a TCP port."));
    parser.addHelpOption();
    QCommandLineOption portOpt(QStringLiteral("port"),
                               QStringLiteral("TCP port to listen on (0 picks a free one)."),
                               QStringLiteral("N"), QStringLiteral("0"));
    QCommandLineOption formatOpt(QStringLiteral("format"),
                                 QStringLiteral("Frame format: gray, rgb565 or jpeg."),
                                 QStringLiteral("FORMAT"), QStringLiteral("rgb565"));
    QCommandLineOption pacedOpt(QStringLiteral("paced"),
                                QStringLiteral("Send bytes at the board's line rate."));
    parser.addOptions({portOpt, formatOpt, pacedOpt});
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(portOpt).toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "invalid --port: %s\n", qPrintable(parser.value(portOpt)));
        return 2;
    }
    MaixPyBoard::Options options;
    const QString format = parser.value(formatOpt).toLower();
    if (format == QLatin1String("gray"))
        options.format = FrameFormat::Gray;
    else if (format == QLatin1String("rgb565"))
        options.format = FrameFormat::Rgb565;
    else if (format == QLatin1String("jpeg"))
        options.format = FrameFormat::Jpeg;
    else {
        std::fprintf(stderr, "invalid --format: %s (gray, rgb565 or jpeg)\n", qPrintable(format));
        return 2;
    }

    MaixPyBoard board(options);
    // Paced: the board sets its own rate (115,200 for the REPL, 1,500,000 in IDE mode).
    TcpDeviceHost host(board, parser.isSet(pacedOpt) ? 1500000 : 0);
    if (!host.listen(QHostAddress::LocalHost, quint16(port))) {
        std::fprintf(stderr, "cannot listen on port %u\n", port);
        return 1;
    }
    std::printf("listening on %s\n", qPrintable(host.url()));
    std::fflush(stdout);
    // A terminal is left alone: reading it from the background (`k210sim &`) would stop the
    // process, and Ctrl-C serves there.
    std::unique_ptr<StdinLines> input;
    if (!StdinLines::input_is_terminal()) {
        input = std::make_unique<StdinLines>();
        QObject::connect(input.get(), &StdinLines::lineRead, &app, [&app](const QString& line) {
            if (line == QLatin1String("quit")) app.quit();
        });
        if (StdinLines::input_is_pipe())
            QObject::connect(input.get(), &StdinLines::ended, &app, &QCoreApplication::quit);
    }
    return app.exec();
}
