#include "flasher/console/byterepr.h"

namespace {
// The escaped form of one byte inside a literal quoted with `quote`.
QString escaped(quint8 byte, char quote) {
    switch (byte) {
        case '\\':
            return QStringLiteral("\\\\");
        case '\n':
            return QStringLiteral("\\n");
        case '\t':
            return QStringLiteral("\\t");
        case '\r':
            return QStringLiteral("\\r");
        default:
            break;
    }
    if (byte == static_cast<quint8>(quote)) return QStringLiteral("\\") + QLatin1Char(quote);
    if (byte >= 0x20 && byte < 0x7F) return QString(QLatin1Char(static_cast<char>(byte)));
    return QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
}

// Single quotes unless the bytes hold a single quote and no double quote.
char quoteFor(const QByteArray& data) {
    return data.contains('\'') && !data.contains('"') ? '"' : '\'';
}
}  // namespace

QString byteRepr(quint8 byte) {
    return bytesRepr(QByteArray(1, static_cast<char>(byte)));
}

QString bytesRepr(const QByteArray& data) {
    const char quote = quoteFor(data);
    QString out = QStringLiteral("b") + QLatin1Char(quote);
    for (char c : data) out += escaped(static_cast<quint8>(c), quote);
    return out + QLatin1Char(quote);
}
