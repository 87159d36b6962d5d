#pragma once

#include <QHostAddress>
#include <QList>
#include <QString>

#include <functional>

// How far away a server is, as the user should hear it before the bridge fetches from it.
enum class Reach {
    ThisComputer,  // loopback (and the unspecified address, which reaches this computer)
    LocalNetwork,  // private, shared (carrier-grade NAT), link-local and unique-local addresses
    Public,        // everything else
};

// The reach of one address; an IPv4 address written as IPv6 (::ffff:a.b.c.d) counts as IPv4.
Reach reachOf(const QHostAddress& address);
// The nearest reach among `addresses` (ThisComputer before LocalNetwork before Public): a name
// that resolves to a local address anywhere counts as local. Public for an empty list.
Reach reachOf(const QList<QHostAddress>& addresses);

// How the update question names the server of `host` that resolved to `addresses`:
// "blocks.example", "this computer (localhost)", "a computer on your local network
// (192.168.1.20)" or "a computer on your local network (nas.lan, 192.168.1.20)". `reach`
// replaces reachOf() when given.
QString describeServer(const QString& host, const QList<QHostAddress>& addresses,
                       const std::function<Reach(const QHostAddress&)>& reach = {});
