/*
 * Opens the TCP connection for a port URL, blocking until it stands or fails, and converts
 * time-outs for socket waits.
 */
#include "tcpline.h"

#include "serialport.h"

#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <cmath>

namespace tcpline {

std::unique_ptr<QTcpSocket> connect(const QString& name, const QString& scheme) {
    constexpr int kConnectTimeoutMs = 5000;
    const QUrl url(name);
    // port() is -1 when the URL has none, so this refuses both a missing port and port 0.
    if (!url.isValid() || url.host().isEmpty() || url.port() <= 0)
        throw SerialError(
            QStringLiteral("could not open port %1: expected %2://HOST:PORT").arg(name, scheme));
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(url.host(), static_cast<quint16>(url.port()));
    if (!socket->waitForConnected(kConnectTimeoutMs)) {
        const QString detail = socket->errorString();
        throw SerialError(QStringLiteral("could not open port %1: %2").arg(name, detail), detail);
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    return socket;
}

int toMs(double seconds) {
    // 0.0004 s becomes 1 ms instead of 0, and the upper bound keeps the cast within int.
    return static_cast<int>(std::clamp(std::ceil(seconds * 1000.0), 0.0, 2.0e9));
}

}  // namespace tcpline
