#include "flasher/image/zipname.h"

#include <QFile>

QByteArray zip_file_name(const QString& path) {
    return QFile::encodeName(path);
}
