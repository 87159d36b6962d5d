#include "portaccess.h"

// Ports here are not files with owners and modes: a refused open means the port is held by
// another program, which the error text already says.
bool portAccessDenied(const QString&) {
    return false;
}

QString portAccessHint() {
    return QString();
}

QString portHolder(const QString&) {
    return QString();
}

QString portBusyReason(const QString&) {
    return QStringLiteral("the port is in use by another program");
}

QString systemPortName(const QString& name) {
    return name;
}
