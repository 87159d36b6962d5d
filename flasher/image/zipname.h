#pragma once

#include <QByteArray>
#include <QString>

// A file name as libzip's zip_open takes it: in the encoding of file names on POSIX systems,
// in UTF-8 on Windows (where libzip turns it into the system's UTF-16 names itself), so that a
// package in "Schüler\" or "Łódź\" opens on both.
QByteArray zip_file_name(const QString& path);
