#include "hostreach.h"

namespace {

// Private and otherwise non-public ranges that are not loopback.
const QList<QPair<QHostAddress, int>>& localNets() {
    static const QList<QPair<QHostAddress, int>> nets = {
        QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
        QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
        QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")),
        QHostAddress::parseSubnet(QStringLiteral("100.64.0.0/10")),
        QHostAddress::parseSubnet(QStringLiteral("169.254.0.0/16")),
        QHostAddress::parseSubnet(QStringLiteral("fc00::/7")),
        QHostAddress::parseSubnet(QStringLiteral("fe80::/10")),
    };
    return nets;
}

QHostAddress plain(const QHostAddress& address) {
    bool ok = false;
    const quint32 v4 = address.toIPv4Address(&ok);
    return ok ? QHostAddress(v4) : address;
}

int rank(Reach r) {
    return r == Reach::ThisComputer ? 0 : r == Reach::LocalNetwork ? 1 : 2;
}

}  // namespace

Reach reachOf(const QHostAddress& address) {
    const QHostAddress a = plain(address);
    if (a.isLoopback() || a == QHostAddress(QHostAddress::AnyIPv4) ||
        a == QHostAddress(QHostAddress::AnyIPv6) ||
        a.isInSubnet(QHostAddress::parseSubnet(QStringLiteral("0.0.0.0/8"))))
        return Reach::ThisComputer;
    for (const auto& net : localNets())
        if (a.isInSubnet(net)) return Reach::LocalNetwork;
    return Reach::Public;
}

Reach reachOf(const QList<QHostAddress>& addresses) {
    Reach nearest = Reach::Public;
    for (const QHostAddress& a : addresses)
        if (rank(reachOf(a)) < rank(nearest)) nearest = reachOf(a);
    return nearest;
}

QString describeServer(const QString& host, const QList<QHostAddress>& addresses,
                       const std::function<Reach(const QHostAddress&)>& reach) {
    const auto of = [&](const QHostAddress& a) { return reach ? reach(a) : reachOf(a); };
    Reach nearest = Reach::Public;
    for (const QHostAddress& a : addresses)
        if (rank(of(a)) < rank(nearest)) nearest = of(a);
    if (nearest == Reach::Public) return host;
    if (nearest == Reach::ThisComputer) return QStringLiteral("this computer (%1)").arg(host);
    // The local address the name stands for, so the user can tell which machine it is.
    QString local;
    for (const QHostAddress& a : addresses)
        if (of(a) == Reach::LocalNetwork) {
            local = plain(a).toString();
            break;
        }
    const QHostAddress literal(host);
    const bool isLiteral = !literal.isNull();
    return QStringLiteral("a computer on your local network (%1)")
        .arg(isLiteral ? local : host + QStringLiteral(", ") + local);
}
