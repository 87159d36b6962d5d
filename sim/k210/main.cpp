// k210sim: a K210 board served on socket://127.0.0.1:PORT for the flasher's process tests and
// demos. Every new connection restarts the chip into ISP mode.
//
//   k210sim [--port N] [--board NAME] [--paced BAUD] [--dump-flash FILE]
//           [--memory-ok-reason 0|224] [--flash-frame-time SECONDS]
//           [--flash-timing typical|max|none] [--no-extensions]
//           [--corrupt-page ADDRESS] [--weak-page ADDRESS] [--fault OP:KIND[:SKIP[:TIMES]]]...
//           [--load-flash FILE] [--garble-above BAUD[:SHARE[:AFTER]]]
//
// --garble-above makes the line garble frames in both directions while the chip runs above BAUD:
// every frame, or the share SHARE of them (0 to 1), once AFTER frames have crossed above that
// rate (default 0).
//
// --load-flash puts FILE's bytes at the start of the flash before the first connection, as if
// the board had been written before.
//
// --fault adds one of the chip's fault rules: OP is a request op in hexadecimal (d4) or "any";
// KIND is silent, late=SECONDS, short, empty, corrupt-escape, refuse=REASON (hexadecimal;
// refuse=REASON+SECONDS sends the refusal that much later) or unplug; the rule skips SKIP matching
// requests (default 0) and then applies to TIMES requests (default: all that follow). Rules are
// checked in the order given.
//
// --flash-timing picks the flash's typical (default) or maximum datasheet times, or none.
// --no-extensions makes the stub answer like one that is not our own. --corrupt-page flips a
// bit of the byte at ADDRESS whenever a write covers it, unnoticed by the stub; --weak-page
// does the same but the stub's read-back notices it.
//
// With --dump-flash the whole 16 MiB flash is written to FILE each time a connection closes and
// once more on exit. The file is written next to FILE and renamed over it, so a reader never
// sees half a dump.
//
// It ends on SIGINT or SIGTERM, on a "quit" line on standard input, and when standard input is
// a pipe that its writer closes (Windows has no signal one process can send another). A
// terminal on standard input is not read.
//
// --paced makes the line behave like a serial line of the chip's current rate in both
// directions: replies leave at that rate, and a request is answered only once its bytes could
// have arrived at it. The chip's rate is 115,200 baud in ISP mode and for a fresh stub, then
// whatever the host told it; BAUD is used only while the chip has set no rate.

#include "platform/stdinlines.h"
#include "serial/tcpdevicehost.h"
#include "sim/k210/k210chip.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

namespace {
std::atomic<bool> g_stop{false};
void onSignal(int) {
    g_stop = true;
}

// One --fault value; nullopt when it does not parse.
std::optional<K210Chip::FaultRule> parseFault(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
    bool ok = true;
    const int op = parts[0] == QLatin1String("any") ? -1 : parts[0].toInt(&ok, 16);
    if (!ok || op > 0xFF) return std::nullopt;
    K210Chip::FaultRule rule(op);
    const QString kind = parts[1].section(QLatin1Char('='), 0, 0);
    const QString value = parts[1].section(QLatin1Char('='), 1);
    using F = K210Chip::Fault;
    if (kind == QLatin1String("silent")) {
        rule.fault = F::Silent;
    } else if (kind == QLatin1String("late")) {
        rule.fault = F::Late;
        rule.delay = value.toDouble(&ok);
    } else if (kind == QLatin1String("short")) {
        rule.fault = F::Short;
    } else if (kind == QLatin1String("empty")) {
        rule.fault = F::Empty;
    } else if (kind == QLatin1String("corrupt-escape")) {
        rule.fault = F::CorruptEscape;
    } else if (kind == QLatin1String("refuse")) {
        rule.fault = F::Refuse;
        rule.reason = quint8(value.section(QLatin1Char('+'), 0, 0).toUInt(&ok, 16));
        if (ok && value.contains(QLatin1Char('+')))
            rule.delay = value.section(QLatin1Char('+'), 1).toDouble(&ok);
    } else if (kind == QLatin1String("unplug")) {
        rule.fault = F::Unplug;
    } else {
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
    if (parts.size() > 2) rule.skip = parts[2].toInt(&ok);
    if (ok && parts.size() > 3) rule.times = parts[3].toInt(&ok);
    if (!ok || rule.skip < 0) return std::nullopt;
    return rule;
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
    const QCommandLineOption timingOpt(QStringLiteral("flash-timing"),
                                       QStringLiteral("typical, max or none"),
                                       QStringLiteral("KIND"), QStringLiteral("typical"));
    const QCommandLineOption plainOpt(QStringLiteral("no-extensions"),
                                      QStringLiteral("answer like a stub that is not our own"));
    const QCommandLineOption corruptOpt(QStringLiteral("corrupt-page"),
                                        QStringLiteral("silently flip a bit here when written"),
                                        QStringLiteral("ADDRESS"));
    const QCommandLineOption weakOpt(QStringLiteral("weak-page"),
                                     QStringLiteral("fail the read-back of writes here"),
                                     QStringLiteral("ADDRESS"));
    const QCommandLineOption faultOpt(QStringLiteral("fault"),
                                      QStringLiteral("fault rule OP:KIND[:SKIP[:TIMES]]"),
                                      QStringLiteral("RULE"));
    const QCommandLineOption loadOpt(QStringLiteral("load-flash"),
                                     QStringLiteral("start with FILE at the start of the flash"),
                                     QStringLiteral("FILE"));
    const QCommandLineOption garbleOpt(QStringLiteral("garble-above"),
                                       QStringLiteral("garble frames above this rate"),
                                       QStringLiteral("BAUD[:SHARE[:AFTER]]"));
    parser.addOptions({portOpt, boardOpt, pacedOpt, dumpOpt, okOpt, frameOpt, timingOpt, plainOpt,
                       corruptOpt, weakOpt, faultOpt, loadOpt, garbleOpt});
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
    const QString timing = parser.value(timingOpt);
    if (timing == QLatin1String("typical")) {
        config->flash = K210Chip::FlashTiming::typical();
    } else if (timing == QLatin1String("max")) {
        config->flash = K210Chip::FlashTiming::maximum();
    } else if (timing == QLatin1String("none")) {
        config->flash = K210Chip::FlashTiming::none();
    } else {
        std::fprintf(stderr, "--flash-timing must be typical, max or none\n");
        return 2;
    }
    config->extensions = !parser.isSet(plainOpt);
    for (const auto& [opt, field] : {std::pair{&corruptOpt, &config->corruptPageAt},
                                     std::pair{&weakOpt, &config->weakPageAt}}) {
        if (!parser.isSet(*opt)) continue;
        const quint32 address = parser.value(*opt).toUInt(&ok, 0);
        if (!ok || address >= K210Chip::kFlashSize) {
            std::fprintf(stderr, "--%s needs a flash address\n", qPrintable(opt->names()[0]));
            return 2;
        }
        *field = address;
    }

    if (parser.isSet(garbleOpt)) {
        const QStringList parts = parser.value(garbleOpt).split(QLatin1Char(':'));
        bool rateOk = false, shareOk = true, afterOk = true;
        config->garbleAbove = parts[0].toInt(&rateOk);
        if (parts.size() > 1) config->garbleShare = parts[1].toDouble(&shareOk);
        if (parts.size() > 2) config->garbleAfter = parts[2].toInt(&afterOk);
        if (!rateOk || !shareOk || !afterOk || parts.size() > 3 || config->garbleAbove <= 0 ||
            config->garbleShare < 0 || config->garbleShare > 1 || config->garbleAfter < 0) {
            std::fprintf(stderr, "--garble-above: expected BAUD[:SHARE[:AFTER]]\n");
            return 2;
        }
    }

    K210Chip chip(*config);
    if (parser.isSet(loadOpt)) {
        QFile image(parser.value(loadOpt));
        if (!image.open(QIODevice::ReadOnly) || image.size() > K210Chip::kFlashSize) {
            std::fprintf(stderr, "--load-flash: cannot use %s\n", qPrintable(image.fileName()));
            return 2;
        }
        chip.setFlash(0, image.readAll());
    }
    for (const QString& text : parser.values(faultOpt)) {
        const std::optional<K210Chip::FaultRule> rule = parseFault(text);
        if (!rule) {
            std::fprintf(stderr, "--fault %s: expected OP:KIND[:SKIP[:TIMES]]\n", qPrintable(text));
            return 2;
        }
        chip.addFault(*rule);
    }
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
    const int status = app.exec();
    if (!dumpPath.isEmpty() && !dumpFlash(chip, dumpPath)) return 1;
    return status;
}
