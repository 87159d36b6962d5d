/*
 * Builds the access-denied error, adding the platform's hint in brackets to the message but not to
 * detail().
 */
#include "portaccess.h"
#include "serialport.h"

SerialError SerialError::accessDenied(const QString& what, const QString& detail) {
    QString message = what + QStringLiteral(": ") + detail;
    const QString hint = portAccessHint();
    if (!hint.isEmpty()) message += QStringLiteral(" (") + hint + QStringLiteral(")");
    return SerialError(message, detail, Kind::AccessDenied);
}
