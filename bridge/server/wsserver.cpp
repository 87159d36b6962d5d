#include "wsserver.h"

#include "bridge/consent/originconsent.h"
#include "bridge/hub/boardstate.h"
#include "bridge/hub/serverhost.h"
#include "bridge/hubconstants.h"
#include "bridge/resources.h"
#include "bridge/server/descriptors.h"
#include "bridge/server/httprequest.h"
#include "bridge/server/serverlimits.h"
#include "bridge/server/statusmessage.h"
#include "bridge/server/streamhandler.h"
#include "serial/clock.h"
#include "serial/logline.h"

#include <QCryptographicHash>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <limits>
#include <stdexcept>

namespace {

// How long an answered request may take to go away before it is cut off.
constexpr int kLingerMs = 5000;

// True when the machine can bind an IPv6 loopback socket at all.
bool haveIpv6Loopback() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHostIPv6, 0);
}

// Names one connection by its client's address and port, the same before and after the
// WebSocket server takes the socket over.
template <class Socket>
QString peerKey(const Socket* s) {
    return s->peerAddress().toString() + QLatin1Char(' ') + QString::number(s->peerPort());
}

QByteArray reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        case 503:
            return "Service Unavailable";
        default:
            return "Error";
    }
}

// The timer that limits how long `socket` may stay undecided; one per socket.
QTimer* guard(QTcpSocket* socket) {
    return socket->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
}

// The policy of every answer that is not the page: nothing may load, nothing may frame it.
const QByteArray kBarePolicy = "default-src 'none'; frame-ancestors 'none'";

// "'sha256-…'" sources for the contents of every inline `tag` element of `page`, which a
// policy without 'unsafe-inline' needs to let exactly these run.
QByteArray inlineHashes(const QByteArray& page, const QString& tag) {
    const QRegularExpression rx(QStringLiteral("<%1>(.*?)</%1>").arg(tag),
                                QRegularExpression::DotMatchesEverythingOption);
    QByteArray out;
    auto it = rx.globalMatch(QString::fromUtf8(page));
    while (it.hasNext()) {
        const QByteArray body = it.next().captured(1).toUtf8();
        out += " 'sha256-" + QCryptographicHash::hash(body, QCryptographicHash::Sha256).toBase64() +
               '\'';
    }
    return out;
}

// Where the served page may connect to: its own endpoint on `port`, under each loopback name
// a policy can express ('self' covers [::1] in browsers that match WebSocket URLs against it).
QByteArray pagePolicyFor(const QByteArray& page, quint16 port) {
    const QByteArray p = QByteArray::number(port);
    return "default-src 'none'; script-src" + inlineHashes(page, QStringLiteral("script")) +
           "; style-src" + inlineHashes(page, QStringLiteral("style")) +
           "; connect-src 'self' ws://localhost:" + p + " ws://127.0.0.1:" + p +
           "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// The property holding a request's activity mark.
const char* const kActivity = "zc_activity";
// The property holding how far a request has come (WsServer::Stage).
const char* const kStage = "zc_stage";

}  // namespace

WsServer::WsServer(ServerHost& hub, QObject* parent)
    : QObject(parent),
      hub_(hub),
      v4_(new QTcpServer(this)),
      v6_(new QTcpServer(this)),
      ws_(new QWebSocketServer(QStringLiteral("ZorviServer"), QWebSocketServer::NonSecureMode,
                               this)),
      maxConnections_(serverlimits::MAX_CONNECTIONS),
      maxWaiting_(serverlimits::MAX_WAITING) {
    initBridgeResources();  // the viewer page is a compiled-in resource
    QFile page(QStringLiteral(":/web/viewer.html"));
    page.open(QIODevice::ReadOnly);
    page_ = page.readAll();
    connect(v4_, &QTcpServer::newConnection, this, [this] { incoming(v4_); });
    connect(v6_, &QTcpServer::newConnection, this, [this] { incoming(v6_); });
    connect(v4_, &QTcpServer::acceptError, this, [this] { acceptFailed(v4_); });
    connect(v6_, &QTcpServer::acceptError, this, [this] { acceptFailed(v6_); });
    connect(ws_, &QWebSocketServer::newConnection, this, &WsServer::accept);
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
        if (!v6 || v6_->listen(QHostAddress::LocalHostIPv6, v4_->serverPort())) {
            pagePolicy_ = pagePolicyFor(page_, v4_->serverPort());
            return true;
        }
        error_ = v6_->errorString();
        v4_->close();
    }
    return false;
}

quint16 WsServer::port() const {
    return v4_->serverPort();
}

void WsServer::incoming(QTcpServer* server) {
    acceptTrouble_ = false;
    while (QTcpSocket* socket = server->nextPendingConnection()) {
        // Room is made before the newcomer counts, so the bridge never holds more than the cap.
        // A newcomer has passed no check yet: it may take the place of another such one only.
        const bool room = waitingConnections() < maxWaiting_ || makeRoomWaiting();
        socket->setProperty(kActivity, serverlimits::nextActivity());
        socket->setProperty(kStage, int(Stage::Reading));
        // Small messages go out at once: with Nagle's algorithm a reply that follows a message
        // the client has not acknowledged yet (a status or progress message) waits for the
        // client's delayed acknowledgement, some 40 ms.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        pending_.append(socket);
        accepted_.removeAll(nullptr);
        accepted_.append(socket);
        // Nothing more than one head is read before the request has been decided on.
        socket->setReadBufferSize(kMaxRequestHead);
        auto* timer = new QTimer(socket);
        timer->setSingleShot(true);
        connect(timer, &QTimer::timeout, socket, &QTcpSocket::abort);
        timer->start(headTimeoutMs_);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readHead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { drop(socket); });
        if (!room) {
            logline::write(QStringLiteral("[ZorviServer] refused a connection: %1 requests are "
                                          "waiting and none can be closed")
                               .arg(maxWaiting_));
            respond(socket, 503, "text/plain", "Too many connections\n");
            continue;
        }
        if (socket->bytesAvailable() > 0) readHead(socket);
    }
    // Qt does not always report an accept that fails for want of a descriptor: after an
    // accept that found nothing waiting, it takes that failure for "nothing waiting" too and
    // tries again at once, without end. So the listener rests before the table is full.
    if (descriptors::tableFull())
        rest(server, QStringLiteral("the process has no file descriptor left"));
}

int WsServer::waitingConnections() const {
    int n = 0;
    for (const QPointer<QTcpSocket>& s : pending_)
        if (s && s->state() != QAbstractSocket::UnconnectedState) ++n;
    return n;
}

int WsServer::admittedConnections() {
    return openConnections() - waitingConnections();
}

bool WsServer::makeRoomWaiting() {
    // An answer on its way out goes first (it is done anyway), then a request whose head is
    // still being read, then a handshake waiting for the user's answer; in each group the one
    // that came first. Bytes trickled in do not make a request younger.
    QTcpSocket* victim = nullptr;
    std::pair<int, qint64> best{std::numeric_limits<int>::max(), 0};
    for (const QPointer<QTcpSocket>& s : pending_) {
        if (!s || s->state() == QAbstractSocket::UnconnectedState) continue;
        const std::pair<int, qint64> rank{s->property(kStage).toInt(),
                                          s->property(kActivity).toLongLong()};
        if (!victim || rank < best) {
            victim = s;
            best = rank;
        }
    }
    if (!victim) return false;
    if (best.first != int(Stage::Answered)) {
        // A flood would otherwise write a line per connection: one line a minute, counting.
        const double now = hub_.clock().now();
        if (waitingLog_.since < 0 || now - waitingLog_.since >= kRefusalLogGapSeconds) {
            QString line = QStringLiteral("[ZorviServer] %1 requests are waiting: closed the one "
                                          "waiting the longest to make room")
                               .arg(maxWaiting_);
            if (waitingLog_.unlogged > 0)
                line += QStringLiteral(" (%1 more since the last such line)")
                            .arg(waitingLog_.unlogged);
            logline::write(line);
            waitingLog_ = {now, 0};
        } else {
            ++waitingLog_.unlogged;
        }
    }
    victim->abort();
    return true;
}

bool WsServer::makeRoomAdmitted() {
    // The admitted connection idle the longest (its last message lies furthest back), never
    // the current stream client.
    StreamHandler* victim = nullptr;
    handlers_.removeAll(nullptr);
    for (const QPointer<StreamHandler>& h : handlers_) {
        if (!h || !h->holdsConnection() || h->isCurrent()) continue;
        if (!victim || h->lastActivity() < victim->lastActivity()) victim = h;
    }
    if (!victim) return false;
    victim->evict(maxConnections_);
    return true;
}

void WsServer::acceptFailed(QTcpServer* server) {
    // Qt has stopped listening for new connections already; they wait in the system's backlog
    // until the listener resumes, so nothing is lost and nothing spins.
    rest(server, server->errorString());
}

void WsServer::rest(QTcpServer* server, const QString& why) {
    server->pauseAccepting();
    if (!acceptTrouble_) {
        logline::write(QStringLiteral("[ZorviServer] cannot accept connections (%1); trying "
                                      "again every %2 ms")
                           .arg(why)
                           .arg(serverlimits::ACCEPT_PAUSE_MS));
        acceptTrouble_ = true;
    }
    QTimer::singleShot(serverlimits::ACCEPT_PAUSE_MS, server, [this, server] {
        if (!server->isListening()) return;
        // Still full: another rest, without another line.
        if (descriptors::tableFull()) return rest(server, {});
        server->resumeAccepting();
    });
}

void WsServer::readHead(QTcpSocket* socket) {
    // peek leaves the head in the socket, where the WebSocket server reads it again.
    const QByteArray bytes = socket->peek(kMaxRequestHead);
    std::optional<HttpRequestHead> head;
    try {
        head = parseRequestHead(bytes);
    } catch (const std::invalid_argument&) {
        return respond(socket, 400, "text/plain", "Bad request\n");
    }
    if (!head) {
        if (bytes.size() >= kMaxRequestHead)
            respond(socket, 431, "text/plain", "Request head too large\n");
        return;
    }
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    route(socket, *head);
}

void WsServer::route(QTcpSocket* socket, const HttpRequestHead& head) {
    const auto host = head.field("Host");
    if (head.count("Host") != 1 || !isLoopbackHost(*host, port())) {
        logline::write(QStringLiteral("[ZorviServer] refused a request for the host ") +
                       logline::printable(host.value_or("(none)")));
        return respond(socket, 403, "text/plain", "Forbidden: unknown host\n");
    }
    if (head.isWebSocketUpgrade()) return checkOrigin(socket, head);
    if (head.method != "GET" && head.method != "HEAD")
        return respond(socket, 405, "text/plain", "Method not allowed\n");
    // The board's state for the page beside its serial/status messages, which carry the port
    // only: {"port": "COM5" or null, "firmware": "0.5.1" or null}, and "update_needed": true
    // while the board needs a firmware update.
    if (head.path() == "/board") {
        const auto orNull = [](const std::optional<QString>& s) {
            return s ? statusmsg::quoted(*s) : QStringLiteral("null");
        };
        const BoardState& board = hub_.board();
        const std::optional<QString> firmware =
            board.board_firmware.isEmpty() ? std::nullopt : std::optional(board.board_firmware);
        // After a write that did not complete, until an update succeeds, the board may not
        // start: "update_needed" says so (and is left out otherwise).
        const QString needed = hub_.boardNeedsUpdate()
                                   ? QStringLiteral(", \"update_needed\": true")
                                   : QString();
        const QString body = QStringLiteral("{\"port\": %1, \"firmware\": %2%3}\n")
                                 .arg(orNull(board.serial_port), orNull(firmware), needed);
        return respond(socket, 200, "application/json", body.toUtf8(), head.method == "GET");
    }
    // Besides that, only the page itself is served; there is no folder behind it.
    if (head.path() != "/") return respond(socket, 404, "text/plain", "Not found\n");
    respond(socket, 200, "text/html; charset=utf-8", page_, head.method == "GET", pagePolicy_);
}

void WsServer::checkOrigin(QTcpSocket* socket, const HttpRequestHead& head) {
    const auto origin = head.field("Origin");
    const QByteArray target = head.target;
    // No Origin: not a browser (scripts, command-line tools). Browsers always send one.
    if (!origin) return upgrade(socket, target);
    const QString name = QString::fromUtf8(*origin);
    if (head.count("Origin") == 1 && isOwnOrigin(name, port())) return upgrade(socket, target);
    auto refuse = [this, socket, name] {
        logRefusedOrigin(name);
        respond(socket, 403, "text/plain", "Forbidden: this origin may not use the bridge\n");
    };
    if (head.count("Origin") != 1 || !isWellFormedOrigin(name)) return refuse();
    // The question may take the user a while; the consent has its own time-out.
    guard(socket)->stop();
    socket->setProperty(kStage, int(Stage::Asking));
    auto crowded = [this, socket, name] {
        logCrowdedOrigin(name);
        respond(socket, 403, "text/plain",
                "Forbidden: too many web pages are asking to use the bridge; try again\n");
    };
    hub_.consent().request(
        name, socket, [this, socket, target, refuse, crowded](ConsentVerdict verdict) {
            if (!pending_.contains(socket)) return;
            if (verdict == ConsentVerdict::Allowed) return upgrade(socket, target);
            verdict == ConsentVerdict::Crowded ? crowded() : refuse();
        });
}

void WsServer::logRefusedOrigin(const QString& name) {
    // A page that retries every second would otherwise fill the log: one line per origin and
    // minute, counting the refusals left out since the last one.
    const double now = hub_.clock().now();
    auto it = refusalLog_.find(name);
    if (it != refusalLog_.end() && now - it->since < kRefusalLogGapSeconds) {
        ++it->unlogged;
        return;
    }
    const int unlogged = it == refusalLog_.end() ? 0 : it->unlogged;
    // Origins come from outside: entries of the last minute stay, older ones go when many.
    if (refusalLog_.size() >= kRefusalLogOrigins) {
        for (auto old = refusalLog_.begin(); old != refusalLog_.end();)
            old = now - old->since >= kRefusalLogGapSeconds ? refusalLog_.erase(old) : ++old;
        if (refusalLog_.size() >= kRefusalLogOrigins) return;
    }
    refusalLog_[name] = {now, 0};
    QString line = QStringLiteral(
                       "[ZorviServer] refused the origin %1: allow it when the tray "
                       "asks, or add it to \"%2\" in %3")
                       .arg(logline::printable(name), OriginConsent::kSettingsKey,
                            OriginConsent::settingsFile());
    if (unlogged > 0)
        line += QStringLiteral(" (refused %1 more times since the last such line)").arg(unlogged);
    logline::write(line);
}

void WsServer::logCrowdedOrigin(const QString& name) {
    // Many origins at once: one line a minute for all of them, counting the others.
    const double now = hub_.clock().now();
    if (crowdedLog_.since >= 0 && now - crowdedLog_.since < kRefusalLogGapSeconds) {
        ++crowdedLog_.unlogged;
        return;
    }
    QString line = QStringLiteral("[ZorviServer] refused the origin %1 without asking: too many "
                                  "origins are asking at once (one new question every %2 s, at "
                                  "most %3 open)")
                       .arg(logline::printable(name))
                       .arg(OriginConsent::kQuestionGapS)
                       .arg(OriginConsent::kMaxOpenQuestions);
    if (crowdedLog_.unlogged > 0)
        line += QStringLiteral(" (%1 more refused so since the last such line)")
                    .arg(crowdedLog_.unlogged);
    logline::write(line);
    crowdedLog_ = {now, 0};
}

void WsServer::upgrade(QTcpSocket* socket, const QByteArray& target) {
    // Only a connection that passed every check competes for an admitted one's place.
    if (admittedConnections() >= maxConnections_ && !makeRoomAdmitted()) {
        logline::write(QStringLiteral("[ZorviServer] refused a connection: %1 connections are "
                                      "open and none can be closed")
                           .arg(maxConnections_));
        return respond(socket, 503, "text/plain", "Too many connections\n");
    }
    pending_.removeAll(socket);
    disconnect(socket, nullptr, this, nullptr);
    delete guard(socket);
    socket->setReadBufferSize(0);
    const QString key = peerKey(socket);
    upgraded_.insert(key, {target, socket});
    connect(socket, &QObject::destroyed, this, [this, key] { upgraded_.remove(key); });
    ws_->handleConnection(socket);
}

void WsServer::respond(QTcpSocket* socket, int status, const QByteArray& contentType,
                       const QByteArray& body, bool withBody, const QByteArray& policy) {
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    socket->setProperty(kStage, int(Stage::Answered));
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason(status) + "\r\n";
    reply += "Content-Type: " + contentType + "\r\n";
    reply += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    reply += "Cache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
    // No page of another origin may show any answer in a frame: a framed viewer would connect
    // with the bridge's own origin and could be clicked through.
    reply += "X-Frame-Options: DENY\r\n";
    reply += "Content-Security-Policy: " + (policy.isEmpty() ? kBarePolicy : policy) + "\r\n";
    reply += "Connection: close\r\n\r\n";
    if (withBody) reply += body;
    socket->write(reply);
    socket->disconnectFromHost();
    // A client that does not take the answer is cut off after a while.
    if (socket->state() != QAbstractSocket::UnconnectedState) guard(socket)->start(kLingerMs);
}

void WsServer::drop(QTcpSocket* socket) {
    if (!pending_.removeAll(socket)) return;
    socket->deleteLater();
}

void WsServer::accept() {
    while (QWebSocket* socket = ws_->nextPendingConnection()) {
        // Caps what one client can make the bridge hold; set before any message is read.
        socket->setMaxAllowedIncomingMessageSize(hubconst::MAX_INCOMING_MESSAGE);
        socket->setMaxAllowedIncomingFrameSize(hubconst::MAX_INCOMING_MESSAGE);
        const Upgraded up = upgraded_.take(peerKey(socket));
        hub_.ws_handler(socket, QString::fromLatin1(up.target));
        if (auto* h = socket->findChild<StreamHandler*>(QString(), Qt::FindDirectChildrenOnly)) {
            handlers_.append(h);
            h->watchTransport(up.transport);
        }
    }
    handlers_.removeAll(nullptr);
}

int WsServer::liveTransports() {
    accepted_.removeAll(nullptr);
    return int(accepted_.size());
}

int WsServer::openConnections() {
    accepted_.removeAll(nullptr);
    int n = 0;
    for (const QPointer<QTcpSocket>& s : accepted_)
        if (s->state() != QAbstractSocket::UnconnectedState) ++n;
    return n;
}

void WsServer::close() {
    v4_->close();
    v6_->close();
    const auto pending = pending_;
    for (const QPointer<QTcpSocket>& s : pending)
        if (s) s->abort();
    const auto handlers = handlers_;
    handlers_.clear();
    for (const QPointer<StreamHandler>& h : handlers)
        if (h && !h->finished()) h->closeFromServer();
}
