#include "flasher/console/boardsview.h"

#include "platform/textout.h"
#include "flasher/job/portnames.h"

#include <QRegularExpression>

#include <algorithm>

#ifdef Q_OS_WIN
#include <io.h>
#define ZC_ISATTY _isatty
#define ZC_FILENO _fileno
#else
#include <unistd.h>
#define ZC_ISATTY isatty
#define ZC_FILENO fileno
#endif

namespace {

// Colour codes and the carriage returns of bars taken out, for a line that must fit a width.
QString plain(const QString& text) {
    static const QRegularExpression codes(QStringLiteral("\\x1B\\[[0-9;]*m|\\r"));
    // simplified() also folds line breaks into single blanks, so a message of several lines still
    // takes one row.
    return QString(text).remove(codes).simplified();
}

QString firstLine(const QString& text) {
    return plain(text.section(QLatin1Char('\n'), 0, 0));
}

// A failure's first line without its tag: the table says "failed" already.
QString reasonOf(const BoardOutcome& o) {
    static const QRegularExpression tag(QStringLiteral("^\\[(ERROR|WARN|INFO)\\]\\s*"));
    QString reason = firstLine(o.message).remove(tag);
    if (!o.damage.isEmpty()) reason += QStringLiteral("; ") + plain(o.damage);
    return reason;
}

}  // namespace

BoardsView::BoardsView(const QStringList& ports, bool live, int columns, FILE* out)
    : ports_(ports), live_(live), columns_(columns > 0 ? columns : 80), out_(out) {
    for (int i = 0; i < ports.size(); ++i) {
        status_ << QStringLiteral("waiting");
        shownDecile_ << -1;
        portWidth_ = std::max(portWidth_, int(ports[i].size()));
    }
}

void BoardsView::write(const QString& text) {
    textout::write_local(out_, text);
}

void BoardsView::show(int board, const QString& text) {
    if (!live_) {
        write(ports_[board] + QStringLiteral(": ") + text + QLatin1Char('\n'));
        return;
    }
    status_[board] = plain(text);
    QString screen;
    // Back to the first board's line, then every line again.
    if (drawn_) screen += QStringLiteral("\x1B[%1A").arg(ports_.size());
    for (int i = 0; i < ports_.size(); ++i) {
        QString line = ports_[i].leftJustified(portWidth_) + QStringLiteral("  ") + status_[i];
        // A line that wrapped would take two rows, and moving up one row per board would then
        // land inside the block: every line stays shorter than the terminal is wide.
        if (line.size() > columns_ - 1) line = line.left(std::max(columns_ - 1, 0));
        screen += QStringLiteral("\r\x1B[2K") + line + QLatin1Char('\n');
    }
    drawn_ = true;
    write(screen);
}

BoardEvents BoardsView::events() {
    BoardEvents e;
    e.line = [this](int board, const QString& line) { show(board, line); };
    e.progress = [this](int board, const QString& kind, qint64 iteration, qint64 total,
                        const QString& suffix) {
        const double percent = total > 0 ? 100.0 * double(iteration) / double(total) : 100.0;
        // A plain line per tenth of the way, not one per frame.
        const qint64 decile = qint64(percent / 10);
        if (!live_ && decile == shownDecile_[board] && iteration != total) return;
        shownDecile_[board] = iteration == total ? -1 : decile;
        show(board,
             QStringLiteral("%1 %2% %3").arg(kind).arg(percent, 0, 'f', 1).arg(suffix).trimmed());
    };
    e.finished = [this](int board, const BoardOutcome& o) {
        show(board, o.status == 0 ? QStringLiteral("done in %1 s").arg(o.seconds, 0, 'f', 1)
                                  : QStringLiteral("failed: ") + reasonOf(o));
    };
    return e;
}

void BoardsView::summary(const QList<BoardOutcome>& outcomes) {
    const int width = std::max(portWidth_, 4);
    QStringList times;
    int timeWidth = 4;
    for (const BoardOutcome& o : outcomes) {
        times << QStringLiteral("%1 s").arg(o.seconds, 0, 'f', 1);
        timeWidth = std::max(timeWidth, int(times.last().size()));
    }
    QString table = QStringLiteral("\n") + QStringLiteral("Port").leftJustified(width) +
                    QStringLiteral("  Flash id  Result  ") +
                    QStringLiteral("Time").rightJustified(timeWidth) + QLatin1Char('\n');
    int done = 0;
    QStringList damaged;
    bool erased = false;
    for (int i = 0; i < outcomes.size(); ++i) {
        const BoardOutcome& o = outcomes[i];
        done += o.status == 0;
        QString row =
            o.port.leftJustified(width) + QStringLiteral("  ") +
            (o.flashId.isEmpty() ? QStringLiteral("-") : o.flashId).leftJustified(8) +
            QStringLiteral("  ") +
            (o.status == 0 ? QStringLiteral("done") : QStringLiteral("failed")).leftJustified(6) +
            QStringLiteral("  ") + times[i].rightJustified(timeWidth);
        if (o.status != 0) row += QStringLiteral("  ") + reasonOf(o);
        table += row + QLatin1Char('\n');
        if (!o.damage.isEmpty()) {
            damaged << o.port;
            erased = erased || o.damage.contains(QLatin1String("erased"));
        }
    }
    table += QStringLiteral("%1 of %2 boards done\n").arg(done).arg(outcomes.size());
    if (!damaged.isEmpty())
        table += QStringLiteral("The flash is partly %1 on %2: run the same command again for "
                                "%3\n")
                     .arg(erased ? QStringLiteral("erased") : QStringLiteral("written"),
                          damaged.join(QStringLiteral(", ")),
                          damaged.size() == 1 ? QStringLiteral("it") : QStringLiteral("them"));
    write(table);
}

int run_boards_from_command_line(const JobArgs& args, BoardsCancel* cancel) {
    Burnlet probe;
    probe.setColourMode(!args.noansi);
    const QStringList ports = boards_of(args);
    if (ports.isEmpty()) {
        probe.log({probe.errorText({QStringLiteral(
            "No board found for -p all: no serial port has the USB vendor id of a known board "
            "adapter")})});
        return 1;
    }
    // Refused before any job starts: a malformed network name, or one board named twice (two
    // jobs on one board would fight over it, and one would fail for a false reason).
    for (const QString& port : ports) {
        if (const std::optional<QString> problem = network_port_problem(port)) {
            probe.log({probe.errorText({*problem})});
            return 2;
        }
    }
    if (const auto twice = same_board_twice(ports)) {
        probe.log({probe.errorText({QStringLiteral("-p %1 and -p %2 name the same board: give "
                                                   "each board once")
                                        .arg(twice->first, twice->second)})});
        return 2;
    }
    const bool live = ZC_ISATTY(ZC_FILENO(stdout));
    const int columns = probe.get_terminal_size({100, 24}, true).columns;
    BoardsView view(ports, live, columns);
    const QList<BoardOutcome> outcomes = run_boards(args, ports, view.events(), cancel);
    view.summary(outcomes);
    int status = 0;
    for (const BoardOutcome& o : outcomes) status = std::max(status, o.status);
    return status;
}
