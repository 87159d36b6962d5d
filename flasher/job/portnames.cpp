/*
 * Recognises network port names, reports malformed ones and finds two names that lead to one
 * board. The duplicate search resolves each name to a Place, then compares the places in pairs.
 * Resolving a host may block on a name lookup; the syntax check makes none.
 */
#include "flasher/job/portnames.h"

#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QSet>
#include <QUrl>

namespace {

bool isNetworkName(const QString& name, QString* scheme = nullptr) {
    for (const char* s : {"socket", "rfc2217"}) {
        if (name.startsWith(QLatin1String(s) + QStringLiteral("://"), Qt::CaseInsensitive)) {
            if (scheme) *scheme = QLatin1String(s);
            return true;
        }
    }
    return false;
}

// Where a port leads: the device file behind its links, or the addresses and TCP port of its
// host.
struct Place {
    QString device;
    QSet<QString> addresses;
    int port = -1;

    bool sameAs(const Place& o) const {
        // A network place has an empty device, so it never equals a device file. Hosts match on
        // one shared address.
        if (!device.isEmpty() || !o.device.isEmpty()) return device == o.device;
        return port == o.port && addresses.intersects(o.addresses);
    }
};

Place placeOf(const QString& name) {
    Place p;
    if (!isNetworkName(name)) {
        const QString canonical = QFileInfo(name).canonicalFilePath();
        // The canonical path is empty when no such file exists; the typed name then stands.
        p.device = canonical.isEmpty() ? name : canonical;
#ifdef Q_OS_WIN
        p.device = p.device.toUpper();  // COM3 and com3 are one port
#endif
        return p;
    }
    const QUrl url(name);
    p.port = url.port();
    const QHostAddress literal(url.host());
    if (!literal.isNull()) {
        p.addresses << literal.toString();
    } else {
        for (const QHostAddress& a : QHostInfo::fromName(url.host()).addresses())
            p.addresses << a.toString();
        // Without this fallback, an unresolved host given twice would share no address and go
        // unnoticed.
        if (p.addresses.isEmpty()) p.addresses << url.host().toLower();
    }
    return p;
}

}  // namespace

std::optional<QString> network_port_problem(const QString& name) {
    QString scheme;
    if (!isNetworkName(name, &scheme)) return std::nullopt;
    const QUrl url(name);
    // port() is -1 when absent; a port above 65535 makes the URL invalid.
    if (url.isValid() && !url.host().isEmpty() && url.port() > 0) return std::nullopt;
    return QStringLiteral("could not open port %1: expected %2://HOST:PORT, with PORT from 1 to "
                          "65535")
        .arg(name, scheme);
}

std::optional<std::pair<QString, QString>> same_board_twice(const QStringList& ports) {
    QList<Place> places;
    for (const QString& port : ports) places << placeOf(port);
    // For A, B, B, A this returns the outer pair: the lowest i wins.
    for (int i = 0; i < ports.size(); ++i)
        for (int j = i + 1; j < ports.size(); ++j)
            if (places[i].sameAs(places[j])) return std::pair{ports[i], ports[j]};
    return std::nullopt;
}
