#include "socketpull.h"

#include <QAbstractSocket>

void pull_unsignalled_bytes(QAbstractSocket& socket) {
    const qint64 bound = socket.readBufferSize();
    // Reads what is there without waiting, and announces it with readyRead as usual.
    if (socket.state() == QAbstractSocket::ConnectedState &&
        (bound == 0 || socket.bytesAvailable() < bound))
        socket.waitForReadyRead(0);
}
