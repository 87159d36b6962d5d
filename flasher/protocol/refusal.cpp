/*
 * Words a stub's one-byte refusal reason for the log: refusal_text() joins the caller's
 * description, the meaning and the hex code into one sentence.
 */
#include "flasher/protocol/refusal.h"

QString refusal_meaning(quint8 reason) {
    switch (reason) {
        case 0xE1:
            return QStringLiteral("the address or the length is outside the flash, or the request "
                                  "is malformed");
        case 0xE2:
            return QStringLiteral("the request arrived damaged (its checksum did not match)");
        case 0xE3:
            return QStringLiteral("the stub does not know the request or cannot use its values");
        case 0xE4:
            return QStringLiteral("the flash does not answer, or did not finish in time");
        default:
            return QStringLiteral("a reason the stub's table does not list");
    }
}

QString refusal_code(quint8 reason) {
    // Padded to two digits before the upper-casing: 0x05 gives "05", 0xE1 gives "e1" and then
    // "E1".
    return QStringLiteral("%1").arg(reason, 2, 16, QLatin1Char('0')).toUpper();
}

QString refusal_text(const QString& what, quint8 reason) {
    // One arg() call fills all three places in a single pass, so a "%2" inside `what` stays as
    // text.
    return QStringLiteral("the stub refused to %1 : %2 (%3)")
        .arg(what, refusal_meaning(reason), refusal_code(reason));
}
