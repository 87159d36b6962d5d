#pragma once

// A K210 chip model on a fake serial line, a job in no-colour mode that records its log, and
// the job's loader on that line, all on a virtual clock.

#include "flasher/job/burnlet.h"
#include "flasher/protocol/maixloader.h"
#include "serial/clock.h"
#include "serial/fakeport.h"
#include "sim/k210/k210chip.h"

#include <QStringList>

#include <memory>

// A fault rule of the chip model, fields in declaration order.
inline K210Chip::FaultRule fault(int op, K210Chip::Fault kind, int skip = 0, int times = -1,
                                 double delay = 0, const QByteArray& payload = {},
                                 quint8 reason = 0xE2) {
    K210Chip::FaultRule r;
    r.op = op;
    r.fault = kind;
    r.skip = skip;
    r.times = times;
    r.delay = delay;
    r.payload = payload;
    r.reason = reason;
    return r;
}

struct ProgressReport {
    QString kind;
    qint64 iteration = 0, total = 0;
    QString suffix;
    double time = 0;
};

class Rig {
  public:
    static constexpr const char* kPort = "/dev/ttyK210";

    // `board` is the job's Board option and picks the chip's wiring and adapter.
    explicit Rig(const QString& board = QStringLiteral("dan"),
                 K210Chip::Mode mode = K210Chip::Mode::Isp,
                 std::optional<K210Chip::Config> config = std::nullopt)
        : chip(config ? *config : K210Chip::boardConfig(board).value_or(K210Chip::Config{})) {
        FakeLineOptions options;
        if (board == QLatin1String("goE")) options.adapterRate = &K210Chip::openecAdapterRate;
        bus.plug(PortInfo{kPort, "K210 board", "n/a", 0, 0}, &chip, options);
        job = std::make_unique<Burnlet>(
            [this](const LogPieces& pieces, const std::optional<QString>& end) {
                QStringList texts;
                for (const LogPiece& p : pieces) texts << p.text();
                const QString text = texts.join(QLatin1Char(' '));
                if (end && *end == QLatin1String("\r"))
                    bars << text;
                else
                    lines << text + end.value_or(QString());
            },
            bus, bus, clock);
        job->setColourMode(false);
        job->terminal = false;  // bars sized by terminal_size (50 columns): length 15
        job->args.Board = board;
        job->ISP_RECEIVE_TIMEOUT = 3;
        job->callback = [this](const QString& kind, qint64 it, qint64 total, const QString& s) {
            progress.append({kind, it, total, s, clock.now()});
            if (onProgress) onProgress(progress.last());
        };
        job->setLoader(std::make_unique<MAIXLoader>(*job, kPort, 115200));
        lines.clear();  // the loader's "Default baudrate" line
        chip.setMode(mode);
        bus.clearEvents(kPort);
    }

    MAIXLoader& loader() { return *job->loader; }
    QByteArray written() const { return bus.written(kPort); }
    bool portOpen() { return job->loader->port().isOpen(); }
    // Requests of `op` the chip received, and their addresses.
    QList<quint32> addresses(int op) const {
        QList<quint32> out;
        for (const auto& r : chip.requests(op)) out << r.address;
        return out;
    }
    // Runs `fn`, expecting it to throw E; returns the message.
    template <class E = FlasherError, class Fn>
    QString failure(Fn&& fn) {
        try {
            fn();
        } catch (const E& e) {
            return QString::fromStdString(e.what());
        }
        return QStringLiteral("<no error>");
    }

    VirtualClock clock;
    FakeSerialBus bus{clock};
    K210Chip chip;
    std::unique_ptr<Burnlet> job;
    QStringList lines;  // log lines with a line end, without it ("[INFO] text ")
    QStringList bars;   // progress bars (end "\r")
    QList<ProgressReport> progress;
    std::function<void(const ProgressReport&)> onProgress;
};
