#include "wsserver.h"

#include "bridge/hubconstants.h"
#include "bridge/streamhandler.h"
#include "bridge/zorvihub.h"

#include <QTcpServer>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

namespace {
QWebSocketServer* makeServer(QObject* parent) {
    auto* s = new QWebSocketServer(QStringLiteral("ZorviServer"), QWebSocketServer::NonSecureMode,
                                   parent);
    return s;
}

// True when the machine can bind an IPv6 loopback socket at all.
bool haveIpv6Loopback() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// The request path as the client sent it, query included: only "/stream" itself is served.
QString requestPath(const QWebSocket* socket) {
    const QUrl url = socket->requestUrl();
    QString path = url.path(QUrl::FullyEncoded);
    if (url.hasQuery()) path += QLatin1Char('?') + url.query(QUrl::FullyEncoded);
    if (url.hasFragment()) path += QLatin1Char('#') + url.fragment(QUrl::FullyEncoded);
    return path;
}
}  // namespace

WsServer::WsServer(ZorviHub& hub, QObject* parent)
    : QObject(parent), hub_(hub), v4_(makeServer(this)), v6_(makeServer(this)) {
    connect(v4_, &QWebSocketServer::newConnection, this, [this] { accept(v4_); });
    connect(v6_, &QWebSocketServer::newConnection, this, [this] { accept(v6_); });
}

WsServer::~WsServer() {
    close();
}

bool WsServer::listen(quint16 port) {
    const bool v6 = haveIpv6Loopback();
    // A free port picked on 127.0.0.1 may be taken on ::1; picking again is then fine.
    for (int attempt = 0; attempt < (port == 0 ? 5 : 1); ++attempt) {
        if (!v4_->listen(QHostAddress::LocalHost, port)) {
            error_ = v4_->errorString();
            return false;
        }
        // Both loopback addresses serve the same port, so "localhost" works whichever one a
        // client resolves first. A machine without IPv6 is served on 127.0.0.1 alone.
        if (!v6 || v6_->listen(QHostAddress::LocalHostIPv6, v4_->serverPort())) return true;
        error_ = v6_->errorString();
        v4_->close();
    }
    return false;
}

quint16 WsServer::port() const {
    return v4_->serverPort();
}

void WsServer::accept(QWebSocketServer* server) {
    while (QWebSocket* socket = server->nextPendingConnection()) {
        // Caps what one client can make the bridge hold; set before any message is read.
        socket->setMaxAllowedIncomingMessageSize(hubconst::MAX_INCOMING_MESSAGE);
        socket->setMaxAllowedIncomingFrameSize(hubconst::MAX_INCOMING_MESSAGE);
        // Small messages go out at once: with Nagle's algorithm a reply that follows a message
        // the client has not acknowledged yet (a status or progress message) waits for the
        // client's delayed acknowledgement, some 40 ms. The TCP sockets stay children of the
        // server, not of their WebSocket; setting the option again on older ones is harmless.
        for (QAbstractSocket* tcp : server->findChildren<QAbstractSocket*>())
            if (tcp->state() == QAbstractSocket::ConnectedState)
                tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const QString path = requestPath(socket);
        hub_.ws_handler(socket, path);
        if (auto* h = socket->findChild<StreamHandler*>(QString(), Qt::FindDirectChildrenOnly))
            handlers_.append(h);
    }
    handlers_.removeAll(nullptr);
}

void WsServer::close() {
    v4_->close();
    v6_->close();
    const auto handlers = handlers_;
    handlers_.clear();
    for (const QPointer<StreamHandler>& h : handlers)
        if (h && !h->finished()) h->closeFromServer();
}
