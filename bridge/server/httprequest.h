#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// The head of one HTTP request as the client sent it: request line and header fields. The
// target is kept byte for byte (no percent-decoding, no normalisation), so that a path check
// compares exactly what was asked for.
struct HttpRequestHead {
    QByteArray method;
    QByteArray target;
    QByteArray version;
    QList<QPair<QByteArray, QByteArray>> fields;  // names as sent, values trimmed

    // The value of the one field named `name` (case-insensitive); none when the field is
    // absent. A field given twice yields its first value; see count().
    std::optional<QByteArray> field(const QByteArray& name) const;
    // How many times the field named `name` occurs.
    int count(const QByteArray& name) const;
    // True for a WebSocket opening handshake: "Upgrade: websocket" and a Connection field that
    // lists "upgrade" (both case-insensitive).
    bool isWebSocketUpgrade() const;
    // The target without its query: "/?port=1" gives "/".
    QByteArray path() const;
};

// Largest request head the bridge reads; a longer one is refused.
constexpr int kMaxRequestHead = 16 * 1024;

// Finds a complete head (ending with an empty line) at the start of `bytes` and parses it.
// Returns none while the head is incomplete; throws std::invalid_argument for a head that is
// not HTTP/1.x.
std::optional<HttpRequestHead> parseRequestHead(const QByteArray& bytes);

// True when `host` (a Host field) names this machine's loopback on `port`: "localhost",
// "127.0.0.1" or "[::1]" with ":port". A page reached through any other name (a DNS name
// rebound to 127.0.0.1, say) must not reach the bridge.
bool isLoopbackHost(const QByteArray& host, quint16 port);

// The bridge's own pages' origins on `port`: http://localhost:port, http://127.0.0.1:port and
// http://[::1]:port.
bool isOwnOrigin(const QString& origin, quint16 port);

// True for an origin as browsers send it: "null", "file://" (some browsers' pages opened as
// files), or a scheme, "://" and a host with an optional port, nothing else (no path, no
// blanks, no markup), at most 255 characters. Only such an origin is put to the user.
bool isWellFormedOrigin(const QString& origin);
