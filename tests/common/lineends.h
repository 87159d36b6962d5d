#pragma once

#include <QByteArray>
#include <QString>

// A program's text with its line ends as on Linux: a Windows program's text-mode output ends
// each line with "\r\n" (and a line after a progress bar's "\r" with "\r\r\n").
inline QString lineEnds(QByteArray text) {
#ifdef _WIN32
    text.replace("\r\n", "\n");
#endif
    return QString::fromUtf8(text);
}
