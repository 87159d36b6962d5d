#pragma once

#include <QList>
#include <QString>

#include <optional>

// Columns and lines of a console.
struct TermSize {
    int columns = 0;
    int lines = 0;
    bool operator==(const TermSize& o) const { return columns == o.columns && lines == o.lines; }
};

// The console size probe that progress bars are sized from. The platform queries are kept
// apart so that each can be exercised on its own; the fields let a test point the probe at a
// pseudo-terminal or pretend to be another system.
class TerminalSize {
  public:
    // "Windows", "Linux", "Darwin", ...: the name the probe picks its queries by.
    QString systemName = platformName();
    // Descriptors asked in order by the descriptor query.
    QList<int> descriptors{0, 1, 2};
    // Opened read-only when no descriptor answers.
    QString controllingTerminal = QStringLiteral("/dev/tty");

    // Size of the console: the platform's queries in order, else 80 columns by 25 lines.
    // Throws when LINES or COLUMNS hold something that is not a decimal integer.
    TermSize getTerminalSize() const;

    // Windows console of the standard error handle; nothing off Windows or without a console.
    static std::optional<TermSize> _getTerminalSize_windows();
    // "tput cols" and "tput lines"; nothing when either fails.
    static std::optional<TermSize> _getTerminalSize_tput();
    // The window-size request on the descriptors, then the controlling terminal, then LINES and
    // COLUMNS; nothing when all fail. Throws on a variable that is not a decimal integer.
    std::optional<TermSize> _getTerminalSize_linux() const;
    // The window-size request on one descriptor; nothing on any error.
    static std::optional<TermSize> ioctl_GWINSZ(int fd);

    // Rows from LINES and columns from COLUMNS; nothing when either is missing. Throws when
    // one holds something that is not a decimal integer.
    static std::optional<TermSize> fromEnvironment();

    // The name of the system this program was built for.
    static QString platformName();
};
