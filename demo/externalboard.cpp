/*
 * Presents a board URL as a listed serial port; the listing is empty while the board counts as
 * unplugged.
 */
#include "demo/externalboard.h"

ExternalBoard::ExternalBoard(const QString& url) : url_(url) {}

QString ExternalBoard::description() const {
    return QStringLiteral("the board at %1").arg(url_);
}

QList<PortInfo> ExternalBoard::ports() {
    if (!plugged_) return {};
    return {boardPortInfo(url_, QStringLiteral("ZorviCam board over TCP"))};
}
