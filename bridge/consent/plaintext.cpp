/*
 * Walks a string by code point and lets the Unicode category decide whether each one is copied or
 * written as a hex escape.
 */
#include "plaintext.h"

#include <QVector>

namespace {

bool hidden(uint c) {
    // The plain blank is itself a Separator_Space, so it must pass before the switch.
    if (c == ' ') return false;
    switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:  // direction overrides and marks, zero-width characters
        case QChar::Other_Surrogate:
        case QChar::Other_NotAssigned:
        case QChar::Other_PrivateUse:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            return true;
        default:
            return false;
    }
}

}  // namespace

QString visibleText(const QString& text) {
    QString out;
    out.reserve(text.size());
    for (uint c : text.toUcs4()) {
        if (hidden(c))
            out += QStringLiteral("\\u{") +
                   QString::number(c, 16).toUpper().rightJustified(4, QLatin1Char('0')) +
                   QLatin1Char('}');
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out;
}
