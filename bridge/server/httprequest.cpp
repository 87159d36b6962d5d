/*
 * Turns the raw bytes of an HTTP request into a head that can be queried, and judges the Host and
 * Origin values found in such requests. Parsing keeps field names as they were sent, so each
 * lookup lower-cases both sides before comparing. The host and origin checks are free functions
 * that depend only on their arguments.
 */
#include "httprequest.h"

#include <QRegularExpression>

#include <stdexcept>

namespace {

// Refuses blanks, control characters, non-ASCII bytes and separators, so a field written as "Host
// : x" fails because its name would be "Host " with the blank.
bool isToken(const QByteArray& s) {
    if (s.isEmpty()) return false;
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 32 || u >= 127 || QByteArray("()<>@,;:\\\"/[]?={}").contains(c)) return false;
    }
    return true;
}

// True when the comma-separated `list` holds `token` (case-insensitive).
bool listHas(const QByteArray& list, const QByteArray& token) {
    // Only the item is lower-cased, so callers must pass the token in lower case. "keep-alive,
    // Upgrade" holds "upgrade", but a longer item such as "upgrade2" does not match.
    for (const QByteArray& item : list.split(','))
        if (item.trimmed().toLower() == token) return true;
    return false;
}

}  // namespace

std::optional<QByteArray> HttpRequestHead::field(const QByteArray& name) const {
    const QByteArray lower = name.toLower();
    for (const auto& [n, v] : fields)
        if (n.toLower() == lower) return v;
    return std::nullopt;
}

int HttpRequestHead::count(const QByteArray& name) const {
    const QByteArray lower = name.toLower();
    int n = 0;
    for (const auto& f : fields)
        if (f.first.toLower() == lower) ++n;
    return n;
}

bool HttpRequestHead::isWebSocketUpgrade() const {
    const auto upgrade = field("Upgrade");
    const auto connection = field("Connection");
    return upgrade && connection && listHas(*upgrade, "websocket") &&
           listHas(*connection, "upgrade");
}

QByteArray HttpRequestHead::path() const {
    const int q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

std::optional<HttpRequestHead> parseRequestHead(const QByteArray& bytes) {
    const int end = bytes.indexOf("\r\n\r\n");
    if (end < 0) return std::nullopt;
    // The cut drops the final CR LF pairs, so the last line has no CR left. That is why the check
    // below exempts it.
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    HttpRequestHead head;
    for (int i = 0; i < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (!line.endsWith('\r') && i + 1 < lines.size())
            throw std::invalid_argument("a line of the request head does not end with CR LF");
        if (line.endsWith('\r')) line.chop(1);
        if (i == 0) {
            // Splitting at each single blank makes two blanks in a row yield an empty fourth part,
            // which is refused.
            const QList<QByteArray> parts = line.split(' ');
            if (parts.size() != 3 || !isToken(parts[0]) || parts[1].isEmpty() ||
                !parts[2].startsWith("HTTP/1."))
                throw std::invalid_argument("not an HTTP/1.x request line");
            head.method = parts[0];
            head.target = parts[1];
            head.version = parts[2];
            continue;
        }
        // The first colon ends the name, so "Host: localhost:9988" keeps its port in the value. A
        // result of -1 (no colon) or 0 (empty name) is refused.
        const int colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.left(colon)))
            throw std::invalid_argument("a header field without a valid name");
        head.fields.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return head;
}

bool isLoopbackHost(const QByteArray& host, quint16 port) {
    // For port 9988 the suffix is ":9988", and "localhost:9988" leaves "localhost". A host without
    // a port never matches.
    const QByteArray suffix = ':' + QByteArray::number(port);
    if (!host.endsWith(suffix)) return false;
    const QByteArray name = host.left(host.size() - suffix.size()).toLower();
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

bool isOwnOrigin(const QString& origin, quint16 port) {
    const QString p = QString::number(port);
    return origin == QLatin1String("http://localhost:") + p ||
           origin == QLatin1String("http://127.0.0.1:") + p ||
           origin == QLatin1String("http://[::1]:") + p;
}

bool isWellFormedOrigin(const QString& origin) {
    // Anchored at both ends: a "$" would also match before a final newline.
    static const QRegularExpression rx(
        QRegularExpression::anchoredPattern(QStringLiteral(
            R"([a-z][a-z0-9+.\-]*://(\[[0-9a-f:.]+\]|[a-z0-9\-._~%]+)(:[0-9]{1,5})?)")),
        QRegularExpression::CaseInsensitiveOption);
    return origin == QLatin1String("null") || origin == QLatin1String("file://") ||
           (origin.size() <= 255 && rx.match(origin).hasMatch());
}
