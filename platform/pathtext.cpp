/*
 * Leaves the choice of separator to Qt's conversion for the platform.
 */
#include "platform/pathtext.h"

#include <QDir>

QString native_path(const QString& path) {
    return QDir::toNativeSeparators(path);
}
