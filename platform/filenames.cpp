/*
 * Makes a name storable on Windows in steps, each working on the previous one's result.
 */
#include "filenames.h"

#include <QRegularExpression>

QString windows_file_name(const QString& name) {
    QString out = name;
    for (QChar& c : out)
        if (c.unicode() < 0x20 || QStringLiteral("<>:\"|?*").contains(c)) c = QLatin1Char('_');
    if (out.endsWith(QLatin1Char('.')) || out.endsWith(QLatin1Char(' ')))
        out[out.size() - 1] = QLatin1Char('_');
    static const QRegularExpression device(
        QStringLiteral(R"(^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\..*)?$)"),
        QRegularExpression::CaseInsensitiveOption);
    // Tested last: "con.txt" becomes "_con.txt", but "CON." is already "CON_" and no longer
    // matches.
    if (device.match(out).hasMatch()) out.prepend(QLatin1Char('_'));
    return out;
}
