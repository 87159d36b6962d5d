#include "portaccess.h"

#include <QRegularExpression>

// Windows guards a COM port by exclusive use, not by file permissions: a refused open means
// another program holds it. Which program holds a device is not told to programs without
// administrator rights, so the reason stays general.
bool portAccessDenied(const QString&) {
    return false;
}

QString portAccessHint() {
    return QString();
}

QString portHolder(const QString&) {
    return QString();
}

QString portBusyReason(const QString& device) {
    const QString holder = portHolder(device);
    return holder.isEmpty() ? QStringLiteral("the port is in use by another program")
                            : QStringLiteral("the port is in use by ") + holder;
}

QString systemPortName(const QString& name) {
    // Device names are not case-sensitive on Windows, but Qt adds the \\.\ prefix only to
    // names that begin with "COM".
    static const QRegularExpression com(QStringLiteral("^com([0-9]+)$"),
                                        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = com.match(name.trimmed());
    return m.hasMatch() ? QStringLiteral("COM") + m.captured(1) : name;
}
