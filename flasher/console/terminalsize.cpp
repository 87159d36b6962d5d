/*
 * Chooses how to find the console size from systemName and falls back to 80 by 25 when no query
 * answers. Windows asks its console first and then the tput program; Linux, Darwin and Cygwin
 * names use the descriptor query, which itself ends with the environment variables. A query that
 * has no answer returns nothing so the next can be tried, but a malformed LINES or COLUMNS throws
 * and ends the search.
 */
#include "flasher/console/terminalsize.h"

#include "flasher/job/errors.h"

#include <QProcess>
#include <QtGlobal>

namespace {
// One tput answer as a whole number; nothing on any failure.
std::optional<int> tputValue(const QString& what) {
    QProcess tput;
    tput.start(QStringLiteral("tput"), {what});
    // Both waits are bounded at 2000 ms, so a missing or hanging tput costs limited time and
    // counts as no answer.
    if (!tput.waitForStarted(2000)) return std::nullopt;
    tput.closeWriteChannel();
    if (!tput.waitForFinished(2000) || tput.exitStatus() != QProcess::NormalExit ||
        tput.exitCode() != 0)
        return std::nullopt;
    bool ok = false;
    const int value = QString::fromLocal8Bit(tput.readAllStandardOutput()).trimmed().toInt(&ok);
    // Empty or non-numeric output ends here even when tput exits with code 0.
    if (!ok) return std::nullopt;
    return value;
}

int decimalVariable(const char* name, const QString& text) {
    bool ok = false;
    // Surrounding blanks are accepted and the base is fixed at ten: " 80 " gives 80 and "010"
    // gives 10, while "0x50" throws.
    const int value = text.trimmed().toInt(&ok, 10);
    if (!ok)
        throw InvalidValueError(
            QStringLiteral("%1 is not a decimal integer: '%2'").arg(QLatin1String(name), text));
    return value;
}
}  // namespace

TermSize TerminalSize::getTerminalSize() const {
    std::optional<TermSize> size;
    if (systemName == QLatin1String("Windows")) {
        size = _getTerminalSize_windows();
        if (!size) size = _getTerminalSize_tput();
    }
    if (systemName == QLatin1String("Linux") || systemName == QLatin1String("Darwin") ||
        systemName.startsWith(QLatin1String("CYGWIN")))
        size = _getTerminalSize_linux();
    // Reached without a size for an unlisted system name too, since no query runs for it.
    return size.value_or(TermSize{80, 25});
}

std::optional<TermSize> TerminalSize::_getTerminalSize_tput() {
    const auto cols = tputValue(QStringLiteral("cols"));
    if (!cols) return std::nullopt;
    const auto lines = tputValue(QStringLiteral("lines"));
    if (!lines) return std::nullopt;
    return TermSize{*cols, *lines};
}

std::optional<TermSize> TerminalSize::fromEnvironment() {
    // A variable that is set but empty passes this test and then throws in decimalVariable, unlike
    // a missing one.
    if (!qEnvironmentVariableIsSet("LINES") || !qEnvironmentVariableIsSet("COLUMNS"))
        return std::nullopt;
    const int lines = decimalVariable("LINES", qEnvironmentVariable("LINES"));
    const int columns = decimalVariable("COLUMNS", qEnvironmentVariable("COLUMNS"));
    return TermSize{columns, lines};
}

QString TerminalSize::platformName() {
#if defined(Q_OS_WIN)
    return QStringLiteral("Windows");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("Darwin");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("Linux");
#else
    return QStringLiteral("Unknown");
#endif
}
