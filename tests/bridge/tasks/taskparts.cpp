/*
 * Runs both ends of a WebSocket on the test's event loop: the accept handler stores the server's
 * end in `last_`, and connect() waits for it before pairing it with the client, so connects must
 * not overlap.
 */
#include "taskparts.h"

#include <QUrl>

LoopClient::LoopClient(const QString& origin) : ws(origin) {
    QObject::connect(&ws, &QWebSocket::textMessageReceived,
                     [this](const QString& t) { texts << t; });
    QObject::connect(&ws, &QWebSocket::binaryMessageReceived,
                     [this](const QByteArray& b) { frames << b; });
}

Loopback::Loopback(std::function<void(QWebSocket*)> take)
    : server_(QStringLiteral("test"), QWebSocketServer::NonSecureMode), take_(std::move(take)) {
    server_.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&server_, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* s = server_.nextPendingConnection()) {
            // The loopback owns the bridge's ends: they go with it, whatever `take` made of them.
            s->setParent(this);
            last_ = s;
            take_(s);
        }
    });
}

std::unique_ptr<LoopClient> Loopback::connect(const QString& origin) {
    auto client = std::make_unique<LoopClient>(origin);
    // Without this reset, the previous connection's socket would satisfy the wait below.
    last_ = nullptr;
    client->ws.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/stream").arg(server_.serverPort())));
    // The client's handshake and the server's accept are separate events, so both are awaited.
    if (!waitUntil([&] {
            return client->ws.state() == QAbstractSocket::ConnectedState && last_ != nullptr;
        }))
        return nullptr;
    client->serverSide = last_;
    return client;
}
