#include "flasher/job/multiboard.h"

#include "flasher/job/portchoice.h"
#include "flasher/job/tooljob.h"
#include "flasher/protocol/maixloader.h"

#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

QString joinPieces(const LogPieces& pieces) {
    QStringList texts;
    for (const LogPiece& p : pieces) texts << p.text();
    return texts.join(QLatin1Char(' '));
}

QString flashIdOf(const Burnlet& job) {
    if (!job.loader || !job.loader->flash_info) return {};
    const auto& id = job.loader->flash_info->id;
    return QStringLiteral("%1 %2 %3")
        .arg(id[0], 2, 16, QLatin1Char('0'))
        .arg(id[1], 2, 16, QLatin1Char('0'))
        .arg(id[2], 2, 16, QLatin1Char('0'))
        .toUpper();
}

}  // namespace

// One board's job as seen by a BoardsCancel: registered while it runs.
class BoardsRun {
  public:
    BoardsRun(BoardsCancel* cancel, Burnlet& job) : cancel_(cancel), job_(job) {
        if (!cancel_) return;
        std::lock_guard<std::mutex> lock(cancel_->mutex_);
        cancel_->jobs_.push_back(&job_);
        ++cancel_->running_;
        if (cancel_->cancelled_) job_.kill();
    }
    ~BoardsRun() {
        if (!cancel_) return;
        std::lock_guard<std::mutex> lock(cancel_->mutex_);
        cancel_->jobs_.erase(std::find(cancel_->jobs_.begin(), cancel_->jobs_.end(), &job_));
        --cancel_->running_;
    }
    // True when the run was cancelled before this board's job began.
    bool cancelledBefore() const {
        if (!cancel_) return false;
        std::lock_guard<std::mutex> lock(cancel_->mutex_);
        return cancel_->cancelled_;
    }
    BoardsRun(const BoardsRun&) = delete;
    BoardsRun& operator=(const BoardsRun&) = delete;

  private:
    BoardsCancel* cancel_;
    Burnlet& job_;
};

bool BoardsCancel::anyRunning() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_ > 0;
}

bool BoardsCancel::cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

void BoardsCancel::cancelAll() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    for (Burnlet* job : jobs_) job->kill();
}

QList<BoardOutcome> run_boards(const JobArgs& args, const QStringList& ports,
                               const BoardEvents& events, BoardsCancel* cancel,
                               PortFactory& factory, PortLister& lister,
                               Clock& clock) {
    // One slot per board, each written by its own thread only.
    std::vector<BoardOutcome> outcomes;
    for (const QString& port : ports) outcomes.push_back(BoardOutcome{port, {}, 0, {}, 0, {}});
    std::mutex eventLock;
    // QThreads, not bare threads: the serial ports' socket notifiers work only on those.
    std::vector<std::unique_ptr<QThread>> threads;
    threads.reserve(size_t(ports.size()));
    for (int board = 0; board < ports.size(); ++board) {
        threads.emplace_back(QThread::create([&, board] {
            BoardOutcome& outcome = outcomes[size_t(board)];
            // Each board's log goes to the events, never straight to standard output, where the
            // lines of several boards would interleave mid-line.
            Burnlet job(
                [&](const LogPieces& pieces, const std::optional<QString>& end) {
                    // A cancel that came while the job was starting (which clears an earlier
                    // one) is passed on at its first line.
                    if (cancel && cancel->cancelled()) job.kill();
                    const QString text = joinPieces(pieces);
                    // Progress bars come through `progress`; their "\r" lines and the empty
                    // line after a full bar carry nothing more.
                    if (text.trimmed().isEmpty() || text.startsWith(QLatin1Char('\r')) ||
                        (end && end->isEmpty()))
                        return;
                    std::lock_guard<std::mutex> lock(eventLock);
                    if (events.line) events.line(board, text);
                },
                factory, lister, clock);
            job.commandLineArgs = args;
            job.commandLineArgs.port = ports[board];
            job.commandLineArgs.tools.morePorts.clear();
            // A serial terminal takes over the process: never from one board among several.
            job.commandLineArgs.terminal = false;
            ProcessOptions options;
            options.callback = [&](const QString& kind, qint64 iteration, qint64 total,
                                   const QString& suffix) {
                std::lock_guard<std::mutex> lock(eventLock);
                if (events.progress) events.progress(board, kind, iteration, total, suffix);
            };
            const double start = clock.now();
            const BoardsRun registered(cancel, job);
            try {
                // process() clears an earlier kill() as it starts: a run cancelled before this
                // board began ends here.
                if (registered.cancelledBefore()) throw CancelError();
                job.process(options);
            } catch (const NeedsBuiltinStubError& e) {
                outcome.status = 2;
                outcome.message = e.message();
            } catch (const RefusedError& e) {
                // Refused before anything was written: the command line must change.
                outcome.status = 2;
                outcome.message = e.message();
            } catch (const FlasherError& e) {
                // An SRAM job reports success this way.
                if (e.message() != QLatin1String("Burn SRAM OK")) {
                    outcome.status = 1;
                    outcome.message = e.message();
                }
            } catch (const std::exception& e) {
                outcome.status = 1;
                outcome.message = QString::fromUtf8(e.what());
            }
            if (outcome.status == 1) outcome.damage = job.damage_text();
            outcome.seconds = clock.now() - start;
            outcome.flashId = flashIdOf(job);
            std::lock_guard<std::mutex> lock(eventLock);
            if (events.finished) events.finished(board, outcome);
        }));
        threads.back()->start();
    }
    for (const std::unique_ptr<QThread>& t : threads) t->wait();
    return QList<BoardOutcome>(outcomes.begin(), outcomes.end());
}

QStringList all_board_ports(const QList<PortInfo>& ports) {
    // The vendor ids of the usual K210 board adapters, against the port's USB vendor id only:
    // a port without one (a pseudo-terminal, a built-in UART) is never taken for a board.
    const QRegularExpression known(QStringLiteral("^(%1)$").arg(QString(VID_LIST_FOR_AUTO_LOOKUP)),
                                   QRegularExpression::CaseInsensitiveOption);
    QStringList names;
    for (const PortInfo& p : ports)
        if (p.hasUsbId() &&
            known.match(QStringLiteral("%1").arg(p.vid, 4, 16, QLatin1Char('0'))).hasMatch())
            names << p.device;
    std::sort(names.begin(), names.end(), port_name_less);
    return names;
}

QStringList boards_of(const JobArgs& args, PortLister& lister) {
    QStringList named;
    for (const QString& port : QStringList{args.port} + args.tools.morePorts) {
        const QStringList these =
            port == QLatin1String("all") ? all_board_ports(lister.ports()) : QStringList{port};
        for (const QString& p : these)
            if (!named.contains(p)) named << p;
    }
    return named;
}
