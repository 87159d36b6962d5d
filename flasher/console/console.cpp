/*
 * Builds the text of coloured tags and progress bars, and defines the Burnlet methods that print a
 * bar and find the console's size. A ColourTable feeds MessageTags::from(), so the choice between
 * colour() and plain() settles whether the tags hold escape codes. printProgressBar() sends the
 * finished bar to log() and the bare numbers to the callback.
 */
#include "flasher/console/console.h"

#include "flasher/job/burnlet.h"

namespace {
const QString kEsc = QStringLiteral("\x1b");
}

ColourTable ColourTable::colour() {
    ColourTable t;
    t.NORMAL = kEsc + QStringLiteral("[0m");
    t.BOLD = kEsc + QStringLiteral("[1m");
    t.DIM = kEsc + QStringLiteral("[2m");
    t.UNDERLINE = kEsc + QStringLiteral("[4m");
    // The same full reset as NORMAL: it ends bold and underline too, not just the text colour.
    t.DEFAULT = kEsc + QStringLiteral("[0m");
    t.RED = kEsc + QStringLiteral("[31m");
    t.YELLOW = kEsc + QStringLiteral("[33m");
    t.GREEN = kEsc + QStringLiteral("[32m");
    t.BG_DEFAULT = kEsc + QStringLiteral("[49m");
    t.BG_WHITE = kEsc + QStringLiteral("[107m");
    return t;
}

ColourTable ColourTable::plain() {
    return ColourTable{};
}

MessageTags MessageTags::from(const ColourTable& tips) {
    MessageTags tags;
    tags.ERROR_MSG = tips.RED + tips.BOLD + QStringLiteral("[ERROR]") + tips.NORMAL;
    tags.WARN_MSG = tips.YELLOW + tips.BOLD + QStringLiteral("[WARN]") + tips.NORMAL;
    tags.INFO_MSG = tips.GREEN + tips.BOLD + QStringLiteral("[INFO]") + tips.NORMAL;
    return tags;
}

QString tuple2str(const QStringList& pieces) {
    QString out;
    for (const QString& p : pieces) out += p + QLatin1Char(' ');
    return out;
}

QString progressBarText(qint64 iteration, qint64 total, const QString& prefix,
                        const QString& suffix, int decimals, qint64 length, const QString& fill) {
    // A transfer without frames draws nothing; guard the divisions all the same.
    const double ratio = total > 0 ? double(iteration) / double(total) : 1.0;
    const QString percent = QString::number(100.0 * ratio, 'f', decimals);
    // Without a total the bar is full, in step with the 100% above.
    qint64 filled = length;
    if (total > 0) {
        const qint64 product = length * iteration;
        // Rounded down, also for the negative lengths of very narrow consoles.
        filled = product / total;
        // Integer division cuts towards zero, so a negative quotient with a remainder needs one
        // less: length -5 at 1 of 3 gives -1, then -2. Length 50 at 1 of 3 stays at 16.
        if ((product % total != 0) && ((product < 0) != (total < 0))) --filled;
    }
    // Negative counts become zero, which leaves an empty bar on a console too narrow for one.
    const QString bar = fill.repeated(int(std::max<qint64>(0, filled))) +
                        QStringLiteral("-").repeated(int(std::max<qint64>(0, length - filled)));
    // The arguments are filled in together, so a percent sign and digit inside the prefix or
    // suffix is not taken for a placeholder.
    return QStringLiteral("\r%1 |%2| %3% %4").arg(prefix, bar, percent, suffix);
}

// The ISP prefix wins over any file name, while the BIN prefix counts only without one; other bars
// are known by their file name, even an empty one.
QString progressKind(const QString& prefix, const QString& filename) {
    if (prefix == QLatin1String("Downloading ISP:")) return QStringLiteral("ISP");
    if (prefix == QLatin1String("Programming BIN:") && filename.isEmpty())
        return QStringLiteral("BIN");
    return filename;
}

void Burnlet::printProgressBar(qint64 iteration, qint64 total, const QString& prefix,
                               const QString& suffix, const QString& filename, int decimals,
                               qint64 length, const QString& fill) {
    log({progressBarText(iteration, total, prefix, suffix, decimals, length, fill)},
        QStringLiteral("\r"));
    // The bar's line is closed only when iteration equals total, so a caller has to reach the
    // total exactly.
    if (iteration == total) log();
    if (callback) callback(progressKind(prefix, filename), iteration, total, suffix);
}

TermSize Burnlet::get_terminal_size(TermSize fallback, bool terminal) const {
    // An embedded job that did not ask for automatic sizing uses its fixed size; the probe
    // (which may start "tput" twice on Windows) is not run for nothing.
    if (!terminal && !terminal_auto_size) return terminal_size;
    // Any failure of the probe gives the caller's fallback, so an unknown console size cannot stop
    // a job.
    try {
        return sizeProbe.getTerminalSize();
    } catch (...) {
        return fallback;
    }
}
