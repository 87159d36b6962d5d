#pragma once

#include <QString>
#include <QStringList>

// ANSI colour sequences used in the flasher's messages. In no-colour mode every entry is
// empty, so tags and messages keep their shape without escape codes.
struct ColourTable {
    QString NORMAL, BOLD, DIM, UNDERLINE, DEFAULT, RED, YELLOW, GREEN, BG_DEFAULT, BG_WHITE;

    // The table with its escape sequences.
    static ColourTable colour();
    // The table with every entry empty.
    static ColourTable plain();
};

// The three message tags built from a colour table.
struct MessageTags {
    QString ERROR_MSG, WARN_MSG, INFO_MSG;
    // RED BOLD "[ERROR]" NORMAL, YELLOW BOLD "[WARN]" NORMAL, GREEN BOLD "[INFO]" NORMAL.
    static MessageTags from(const ColourTable& tips);
};

// Joins pieces into one message: each piece followed by one blank, so the result ends in one.
QString tuple2str(const QStringList& pieces);

// The text of one progress bar line (without the line end): "\r<prefix> |<bar>| <pct>% <suffix>".
QString progressBarText(qint64 iteration, qint64 total, const QString& prefix,
                        const QString& suffix, int decimals, qint64 length, const QString& fill);

// The kind text the progress callback receives for a bar with this prefix and file name.
QString progressKind(const QString& prefix, const QString& filename);
