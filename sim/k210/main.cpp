// k210sim: a K210 board served on socket://127.0.0.1:PORT for the flasher's process tests and
// demos. Every new connection restarts the chip into ISP mode.
//
//   k210sim [--port N] [--board NAME] [--paced BAUD] [--dump-flash FILE]
//           [--memory-ok-reason 0|224] [--flash-frame-time SECONDS]
//
// With --dump-flash the whole 16 MiB flash is written to FILE each time a connection closes and
// once more on exit (SIGINT or SIGTERM). The file is written next to FILE and
// renamed over it, so a reader never sees half a dump.
//
// --paced makes the line behave like a serial line of the chip's current rate in both
// directions: replies leave at that rate, and a request is answered only once its bytes could
// have arrived at it. The chip's rate is 115,200 baud in ISP mode and for a fresh stub, then
// whatever the host told it; BAUD is used only while the chip has set no rate.

#include "serial/tcpdevicehost.h"
#include "sim/k210/k210chip.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSaveFile>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>

namespace {
std::atomic<bool> g_stop{false};
void onSignal(int) {
    g_stop = true;
}

bool dumpFlash(const K210Chip& chip, const QString& path) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(chip.flash());
    return file.commit();
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("K210 chip model on socket://"));
    parser.addHelpOption();
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("TCP port (0: any)"),
                                     QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption boardOpt(QStringLiteral("board"), QStringLiteral("board kind"),
                                      QStringLiteral("NAME"), QStringLiteral("goE"));
    const QCommandLineOption pacedOpt(QStringLiteral("paced"),
                                      QStringLiteral("send at this line rate"),
                                      QStringLiteral("BAUD"), QStringLiteral("0"));
    const QCommandLineOption dumpOpt(QStringLiteral("dump-flash"),
                                     QStringLiteral("write the flash here on close and exit"),
                                     QStringLiteral("FILE"));
    const QCommandLineOption okOpt(QStringLiteral("memory-ok-reason"),
                                   QStringLiteral("reason of an accepted memory frame"),
                                   QStringLiteral("CODE"), QStringLiteral("224"));
    const QCommandLineOption frameOpt(QStringLiteral("flash-frame-time"),
                                      QStringLiteral("seconds per 64 KiB flash write"),
                                      QStringLiteral("SECONDS"), QStringLiteral("0"));
    parser.addOptions({portOpt, boardOpt, pacedOpt, dumpOpt, okOpt, frameOpt});
    parser.process(app);

    auto config = K210Chip::boardConfig(parser.value(boardOpt));
    if (!config) {
        std::fprintf(stderr, "unknown board %s\n", qPrintable(parser.value(boardOpt)));
        return 2;
    }
    bool ok = true;
    const int okReason = parser.value(okOpt).toInt(&ok, 0);
    if (!ok || (okReason != 0 && okReason != 0xE0)) {
        std::fprintf(stderr, "--memory-ok-reason must be 0 or 224\n");
        return 2;
    }
    config->memoryOkReason = quint8(okReason);
    config->flashFrameTime = parser.value(frameOpt).toDouble();
    config->paceReceive = parser.value(pacedOpt).toInt() > 0;

    K210Chip chip(*config);
    const QString dumpPath = parser.value(dumpOpt);
    if (!dumpPath.isEmpty()) {
        chip.onClosed = [&chip, dumpPath] {
            if (!dumpFlash(chip, dumpPath))
                std::fprintf(stderr, "cannot write %s\n", qPrintable(dumpPath));
        };
    }

    TcpDeviceHost host(chip, parser.value(pacedOpt).toInt());
    if (!host.listen(QHostAddress::LocalHost, quint16(parser.value(portOpt).toUInt()))) {
        std::fprintf(stderr, "cannot listen on port %s\n", qPrintable(parser.value(portOpt)));
        return 1;
    }
    std::printf("listening on socket://127.0.0.1:%u\n", unsigned(host.port()));
    std::fflush(stdout);

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&app] {
        if (g_stop) app.quit();
    });
    poll.start(50);
    const int status = app.exec();
    if (!dumpPath.isEmpty() && !dumpFlash(chip, dumpPath)) return 1;
    return status;
}
