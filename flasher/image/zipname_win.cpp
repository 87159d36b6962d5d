#include "flasher/image/zipname.h"

#include <QDir>

QByteArray zip_file_name(const QString& path) {
    return QDir::toNativeSeparators(path).toUtf8();
}
