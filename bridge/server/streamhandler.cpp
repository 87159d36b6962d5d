#include "streamhandler.h"

#include "bridge/board/boardlink.h"
#include "bridge/hub/boardstate.h"
#include "bridge/hub/streamclient.h"
#include "bridge/hub/updatecontrol.h"
#include "bridge/hubconstants.h"
#include "bridge/server/frametap.h"
#include "bridge/server/jsonmessage.h"
#include "bridge/server/serverlimits.h"
#include "bridge/server/socketpull.h"
#include "bridge/server/statusmessage.h"
#include "bridge/server/strictbase64.h"
#include "bridge/server/wsconnection.h"
#include "serial/logline.h"

#include <QAbstractSocket>
#include <QCoreApplication>
#include <QJsonObject>
#include <QPointer>
#include <QScopeGuard>
#include <QThreadPool>
#include <QTimer>
#include <QWebSocket>

#include <optional>

namespace {

// A command that cannot be carried out; what() is the description in the error line.
class CommandError : public std::runtime_error {
  public:
    explicit CommandError(const QString& why) : std::runtime_error(why.toStdString()) {}
};

// What one waiting message costs beyond its bytes (the queue's bookkeeping), so that a flood
// of tiny messages is bounded too.
constexpr qint64 kQueueOverhead = 64;

// How long a connection the bridge closed may take to finish the closing handshake before it
// is cut off.
constexpr int kCloseGraceMs = 5000;

// Messages larger than this are read (parsed, rendered for the log) on a worker thread: a
// 24 MiB one takes the GUI thread some 100 ms.
constexpr qint64 kParseAwayBytes = 256 * 1024;

// What a connection whose turn it is to receive a large message may buffer: the largest
// message with its frame header, and a little of what follows it.
constexpr qint64 kLargeReceiveBuffer = hubconst::MAX_INCOMING_MESSAGE + 64 * 1024;

int g_live = 0;
qint64 g_totalQueued = 0;
QList<StreamHandler*> g_handlers;      // every live handler, for the shared budget
StreamHandler* g_large = nullptr;      // the connection whose turn it is to receive a large message
QList<StreamHandler*> g_largeWaiting;  // connections waiting for that turn, first come first

QString textField(const QJsonObject& obj, const QString& key) {
    const auto it = obj.constFind(key);
    if (it == obj.constEnd()) throw CommandError(QStringLiteral("missing field \"%1\"").arg(key));
    if (!it->isString()) throw CommandError(QStringLiteral("field \"%1\" is not text").arg(key));
    return it->toString();
}

}  // namespace

StreamHandler::StreamHandler(Parts parts, QWebSocket* socket, const QString& path)
    : QObject(socket),
      board_(parts.board),
      client_(parts.client),
      link_(parts.link),
      updates_(parts.updates),
      socket_(socket),
      activity_(serverlimits::nextActivity()) {
    ++g_live;
    g_handlers.append(this);
    connect(socket_, &QWebSocket::disconnected, this, &StreamHandler::onDisconnected);
    if (path != QLatin1String("/stream")) {
        closing_ = true;
        finish();
        socket_->close();
        return;
    }
    logline::write(QStringLiteral("got connection stream"));
    auto* connection = new WsConnection(socket_);
    connect(connection, &WsConnection::backlogged, this, &StreamHandler::checkUnsent);
    client_.ws_stream = connection;
    // A new client learns at once whether a board is there, not only at the next change.
    try {
        connection->sendText(board_.serial_port ? statusmsg::serialPort(*board_.serial_port)
                                                : statusmsg::serialGone());
    } catch (const std::exception&) {
    }
    connect(socket_, &QWebSocket::textMessageReceived, this,
            [this](const QString& m) { onMessage(m.toUtf8()); });
    connect(socket_, &QWebSocket::binaryMessageReceived, this, &StreamHandler::onMessage);
    // A message in several frames is held by Qt until its last one: counted as it grows.
    connect(socket_, &QWebSocket::textFrameReceived, this,
            [this](const QString& f, bool last) { partial_ = last ? 0 : partial_ + f.size(); });
    connect(socket_, &QWebSocket::binaryFrameReceived, this,
            [this](const QByteArray& f, bool last) { partial_ = last ? 0 : partial_ + f.size(); });
}

StreamHandler::~StreamHandler() {
    --g_live;
    g_handlers.removeOne(this);
    g_largeWaiting.removeAll(this);
    if (g_large == this) g_large = nullptr;
    account(-queued_);
    setReceiving(0);
    setParsing(0);
    passLargeTurn();
}

int StreamHandler::live() {
    return g_live;
}

QList<StreamHandler*> StreamHandler::existing() {
    return g_handlers;
}

qint64 StreamHandler::totalQueued() {
    return g_totalQueued;
}

bool StreamHandler::holdsConnection() const {
    return !gone_;
}

bool StreamHandler::isCurrent() const {
    return client_.ws_stream && client_.ws_stream->socket() == socket_;
}

void StreamHandler::evict(int cap) {
    // A connection whose handling has ended already is only waiting for its closing handshake.
    if (finished_) return socket_->abort();
    fail(QStringLiteral("%1 connections are open; closing this one, idle the longest, to make "
                        "room for a new one")
             .arg(cap),
         true);
}

void StreamHandler::account(qint64 delta) {
    queued_ += delta;
    g_totalQueued += delta;
    if (delta < 0) passLargeTurn();
}

void StreamHandler::setParsing(qint64 bytes) {
    g_totalQueued += bytes - parsing_;
    parsing_ = bytes;
    passLargeTurn();
}

void StreamHandler::setReceiving(qint64 bytes) {
    const qint64 was = receiving_;
    g_totalQueued += bytes - receiving_;
    receiving_ = bytes;
    if (bytes < was) passLargeTurn();
}

bool StreamHandler::receivesLarge() const {
    return g_large == this;
}

bool StreamHandler::waitsForLarge() const {
    return g_largeWaiting.contains(const_cast<StreamHandler*>(this));
}

void StreamHandler::enforceBudget() {
    while (g_totalQueued > serverlimits::MAX_TOTAL_QUEUED_BYTES) {
        // The connection holding the most goes first; the current stream client only when no
        // other connection holds anything.
        StreamHandler* victim = nullptr;
        const auto held = [](const StreamHandler* h) {
            return h->queued_ + h->receiving_ + h->parsing_;
        };
        for (StreamHandler* h : std::as_const(g_handlers)) {
            if (h->finished_ || held(h) == 0) continue;
            const bool better = !victim || (victim->isCurrent() && !h->isCurrent()) ||
                                (victim->isCurrent() == h->isCurrent() && held(h) > held(victim));
            if (better) victim = h;
        }
        if (!victim) return;
        victim->fail(QStringLiteral("all connections together hold more than %1 bytes of "
                                    "waiting messages; closing the one that holds the most (%2)")
                         .arg(serverlimits::MAX_TOTAL_QUEUED_BYTES)
                         .arg(held(victim)));
    }
}

void StreamHandler::watchTransport(QAbstractSocket* transport) {
    if (!transport) return;
    transport_ = transport;
    transport->setReadBufferSize(serverlimits::MAX_SMALL_RECEIVE);
    connect(transport, &QIODevice::readyRead, this, &StreamHandler::checkUnsent);
    if (!finished_) {
        FrameTap::Hooks hooks;
        hooks.mayReceive = [this](qint64 length) { return mayReceiveLarge(length); };
        hooks.message = [this](QByteArray message) { onMessage(message); };
        hooks.changed = [this] {
            if (!gone_ && !finished_) setReceiving(receivingNow());
        };
        tap_ = new FrameTap(socket_, transport, serverlimits::MAX_SMALL_RECEIVE, std::move(hooks),
                            this);
        // Direct: the tap looks at what arrived before Qt's reader (a queued slot) does.
        connect(transport, &QIODevice::readyRead, tap_, &FrameTap::look);
    }
    // Queued, so that it runs once Qt has taken from the transport what it could.
    connect(transport, &QIODevice::readyRead, this, &StreamHandler::transportRead,
            Qt::QueuedConnection);
    // What arrived right behind the handshake.
    if (tap_) tap_->look();
}

qint64 StreamHandler::receivingNow() const {
    if (!transport_) return 0;
    return transport_->bytesAvailable() + partial_ + (tap_ ? tap_->holding() : 0);
}

bool StreamHandler::mayReceiveLarge(qint64 length) {
    if (g_large == this) return true;
    if (queued_ + length > hubconst::MAX_QUEUED_BYTES) {
        fail(QStringLiteral("the client sent more than %1 bytes ahead of its commands; closing")
                 .arg(hubconst::MAX_QUEUED_BYTES));
        return false;
    }
    const bool first = g_largeWaiting.isEmpty() || g_largeWaiting.first() == this;
    if (!g_large && first &&
        g_totalQueued - receiving_ + length <= serverlimits::MAX_TOTAL_QUEUED_BYTES) {
        g_largeWaiting.removeAll(this);
        grantLarge(this);
        return true;
    }
    if (!g_largeWaiting.contains(this)) g_largeWaiting.append(this);
    return false;
}

void StreamHandler::grantLarge(StreamHandler* h) {
    g_large = h;
    if (!h->largeDeadline_) {
        h->largeDeadline_ = new QTimer(h);
        h->largeDeadline_->setSingleShot(true);
        connect(h->largeDeadline_, &QTimer::timeout, h, [h] {
            h->fail(QStringLiteral("a message over %1 bytes took more than %2 ms to arrive; "
                                   "closing")
                        .arg(serverlimits::MAX_SMALL_RECEIVE)
                        .arg(serverlimits::LARGE_RECEIVE_MS),
                    true);
        });
    }
    h->largeDeadline_->start(serverlimits::LARGE_RECEIVE_MS);
}

void StreamHandler::transportRead() {
    if (!transport_ || gone_ || finished_) return;
    const qint64 buffered = transport_->bytesAvailable();
    setReceiving(receivingNow());
    if (tap_ && (tap_->receiving() || tap_->waitingLength() > 0)) {
        // The tap takes this frame in; it ends the turn once the message is whole.
    } else if (g_large == this) {
        // The large frame has been taken in by Qt: the turn passes on.
        if (buffered < serverlimits::MAX_SMALL_RECEIVE) endLargeTurn();
    } else if (buffered >= serverlimits::MAX_SMALL_RECEIVE) {
        // A frame Qt reads itself (part of a message in several frames) that does not fit what
        // may arrive without a turn: the client waits for it, unless what it has sent ahead
        // already leaves no room for a large message.
        if (queued_ + kLargeReceiveBuffer > hubconst::MAX_QUEUED_BYTES) {
            fail(QStringLiteral("the client sent more than %1 bytes ahead of its commands; "
                                "closing")
                     .arg(hubconst::MAX_QUEUED_BYTES));
            return;
        }
        if (!g_largeWaiting.contains(this)) g_largeWaiting.append(this);
        passLargeTurn();
    }
    enforceBudget();
    if (transport_ && !gone_ && !finished_) pull_unsignalled_bytes(*transport_);
}

void StreamHandler::passLargeTurn() {
    while (!g_large && !g_largeWaiting.isEmpty()) {
        StreamHandler* h = g_largeWaiting.first();
        const qint64 tapWaits = h->tap_ ? h->tap_->waitingLength() : 0;
        if (h->finished_ || h->gone_ || !h->transport_ ||
            (tapWaits == 0 && h->transport_->bytesAvailable() < serverlimits::MAX_SMALL_RECEIVE)) {
            g_largeWaiting.removeFirst();
            continue;
        }
        // The turn is given only while the shared budget has room for the message: until then
        // the client waits, held back by TCP.
        const qint64 need = tapWaits > 0 ? tapWaits : kLargeReceiveBuffer;
        if (g_totalQueued - h->receiving_ + need > serverlimits::MAX_TOTAL_QUEUED_BYTES) return;
        g_largeWaiting.removeFirst();
        grantLarge(h);
        if (tapWaits > 0)
            h->tap_->resume();
        else
            h->transport_->setReadBufferSize(kLargeReceiveBuffer);
        // What waited beyond the old bound may never be announced again (see socketpull.h).
        QMetaObject::invokeMethod(
            h,
            [h] {
                if (h->transport_) pull_unsignalled_bytes(*h->transport_);
            },
            Qt::QueuedConnection);
    }
}

void StreamHandler::endLargeTurn() {
    g_largeWaiting.removeAll(this);
    if (g_large != this) return;
    g_large = nullptr;
    if (largeDeadline_) largeDeadline_->stop();
    if (transport_) transport_->setReadBufferSize(serverlimits::MAX_SMALL_RECEIVE);
    passLargeTurn();
}

void StreamHandler::closeFromServer() {
    closing_ = true;
    finish();
    socket_->close();
}

void StreamHandler::onMessage(const QByteArray& utf8) {
    if (finished_) return;
    activity_ = serverlimits::nextActivity();
    // The message is no longer being received but waits: only what follows it in the
    // transport is still arriving.
    setReceiving(receivingNow());
    inbox_.enqueue(utf8);
    account(utf8.size() + kQueueOverhead);
    if (g_large == this) {
        // The large message is whole: the turn passes on before this client's next one
        // arrives, and what of that is here already is looked at once Qt is done.
        endLargeTurn();
        QMetaObject::invokeMethod(this, &StreamHandler::transportRead, Qt::QueuedConnection);
    }
    if (queued_ > hubconst::MAX_QUEUED_BYTES) {
        fail(QStringLiteral("the client sent more than %1 bytes ahead of its commands; closing")
                 .arg(hubconst::MAX_QUEUED_BYTES));
        return;
    }
    enforceBudget();
    if (finished_) return;
    pump();
}

void StreamHandler::onDisconnected() {
    gone_ = true;
    if (tap_) tap_->stop();
    setReceiving(0);
    endLargeTurn();
    // Qt closes a connection whose message is over the cap itself, with "too much data".
    if (!closing_ && !finished_ &&
        socket_->closeCode() == QWebSocketProtocol::CloseCodeTooMuchData) {
        logline::write(
            QStringLiteral("[ZorviServer] ERROR Stream :  a message over the size cap of %1 bytes")
                .arg(hubconst::MAX_INCOMING_MESSAGE));
        finish();
    }
    // Nobody waits for the answers any more: what has not started yet is dropped, so the next
    // client's commands need not wait behind them.
    inbox_.clear();
    account(-queued_);
    if (busy_ && link_.dropQueued(this) > 0) busy_ = false;
    pump();
    release();
}

void StreamHandler::pump() {
    while (!finished_ && !busy_ && !inbox_.isEmpty()) {
        const QByteArray next = inbox_.dequeue();
        // A message read on a worker thread counts from before the queue lets go of it.
        if (next.size() > kParseAwayBytes) setParsing(next.size());
        account(-(next.size() + kQueueOverhead));
        if (!handle(next)) return;
    }
    if (gone_ && !busy_ && !finished_) finish();
}

bool StreamHandler::handle(const QByteArray& utf8) {
    if (utf8.size() > kParseAwayBytes) {
        // Read on a worker thread; the commands behind it wait, as behind board work. Its
        // bytes still count against the shared budget meanwhile.
        busy_ = true;
        setParsing(utf8.size());
        QPointer<StreamHandler> self(this);
        QThreadPool::globalInstance()->start([self, utf8] {
            std::optional<QJsonValue> msg;
            QString rendered, error;
            try {
                msg = jsonmsg::parse(utf8);
                rendered = jsonmsg::render(*msg, utf8.size());
            } catch (const std::exception& e) {
                error = QString::fromUtf8(e.what());
            }
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [self, msg = std::move(msg), rendered, error, size = utf8.size()]() mutable {
                    // Freeing the parsed message (unmapping some 24 MiB)
                    // is left to a worker too.
                    const auto drop = qScopeGuard(
                        [&msg] { QThreadPool::globalInstance()->start([m = std::move(msg)] {}); });
                    if (!self) return;
                    self->busy_ = false;
                    self->setParsing(0);
                    if (!self->finished_ && !self->gone_) {
                        if (!error.isEmpty())
                            self->fail(error);
                        else if (!self->carryOut(*msg, rendered, size))
                            return;
                    }
                    self->pump();
                    self->release();
                });
        });
        return false;
    }
    try {
        const QJsonValue msg = jsonmsg::parse(utf8);
        return carryOut(msg, jsonmsg::render(msg, utf8.size()), utf8.size());
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
        return false;
    }
}

bool StreamHandler::carryOut(const QJsonValue& msg, const QString& rendered, qint64 size) {
    try {
        logline::write(rendered);
        if (!msg.isObject()) return true;
        const QJsonObject obj = msg.toObject();
        const auto cmd = obj.constFind(QStringLiteral("cmd"));
        if (cmd == obj.constEnd()) return true;
        logline::write(QStringLiteral("Got command :  ") +
                       logline::printable(jsonmsg::render(*cmd, size, true)));
        // A "cmd" that is not text matches no command and is ignored like an unknown one.
        command(cmd->isString() ? cmd->toString() : QString(), obj);
    } catch (const std::exception& e) {
        fail(QString::fromUtf8(e.what()));
        return false;
    }
    return !busy_;
}

void StreamHandler::command(const QString& cmd, const QJsonObject& obj) {
    if (cmd == QLatin1String("ping")) {
        if (!client_.ws_stream) throw CommandError(QStringLiteral("no stream client to answer"));
        client_.ws_stream->sendText(statusmsg::pong());
    } else if (cmd == QLatin1String("start_camera")) {
        board_.camera = true;
    } else if (cmd == QLatin1String("stop_camera")) {
        board_.camera = false;
    } else if (cmd == QLatin1String("run")) {
        const QString code = textField(obj, QStringLiteral("code"));
        busy_ = true;
        link_.post(
            this,
            [code](ZorviStreamer& s) {
                s.stop_script();
                s.exec_script(code);
            },
            [this] { boardJobDone(); },
            [this](const QString& why) {
                busy_ = false;
                fail(why);
                release();
            });
    } else if (cmd == QLatin1String("flash")) {
        // The url is only read: the bridge starts no download or flash job for a client.
        if (!obj.contains(QStringLiteral("url")))
            throw CommandError(QStringLiteral("missing field \"url\""));
    } else if (cmd == QLatin1String("update_firmware")) {
        updateFirmware(obj);
    } else if (cmd == QLatin1String("cancel_update")) {
        // Only the update this connection asked for; its listener reports the end.
        if (!updates_.cancel(this)) {
            if (auto* own = socket_->findChild<WsConnection*>())
                own->sendText(statusmsg::firmwareError(
                    QStringLiteral("no firmware update of this connection is running")));
        }
    } else if (cmd == QLatin1String("save_file")) {
        const QString name = textField(obj, QStringLiteral("file_name"));
        const QByteArray data = decodeBase64Strict(textField(obj, QStringLiteral("file_data")));
        busy_ = true;
        link_.post(
            this, [name, data](ZorviStreamer& s) { s.write_buf_file(name, data); },
            [this] {
                if (!finished_) logline::write(QStringLiteral("save file"));
                boardJobDone();
            },
            [this](const QString& why) {
                busy_ = false;
                fail(why);
                release();
            });
    }
}

void StreamHandler::updateFirmware(const QJsonObject& obj) {
    // The answers go to this connection, whoever is the current stream client by then; a
    // closed connection just misses them.
    QPointer<WsConnection> own = socket_->findChild<WsConnection*>();
    auto send = [own](const QString& text) {
        try {
            if (own) own->sendText(text);
        } catch (const std::exception&) {
        }
    };
    UpdateListener listener;
    listener.context = this;
    listener.progress = [send](const QString& stage, qint64 done, qint64 total) {
        send(statusmsg::firmwareProgress(stage, done, total));
    };
    listener.done = [send](const QString& name, const QString& version) {
        send(statusmsg::firmwareDone(name, version));
    };
    listener.error = [send](const QString& why) { send(statusmsg::firmwareError(why)); };
    const QString origin = socket_->origin();
    updates_.command(obj, origin.isEmpty() ? QStringLiteral("A local program") : origin,
                     std::move(listener));
}

void StreamHandler::boardJobDone() {
    busy_ = false;
    pump();
    release();
}

void StreamHandler::checkUnsent() {
    const qint64 unsent = socket_->bytesToWrite();
    if (unsent > hubconst::MAX_UNSENT_BYTES)
        fail(QStringLiteral("the client does not read: %1 bytes wait to be sent; closing")
                 .arg(unsent),
             true);
}

void StreamHandler::fail(const QString& why, bool abort) {
    if (finished_) return;
    logline::write(QStringLiteral("[ZorviServer] ERROR Stream :  ") + logline::printable(why));
    closing_ = true;
    finish();
    if (abort) {
        // Nothing more goes to a client that takes nothing, not even the closing handshake.
        socket_->abort();
        return;
    }
    socket_->close();
    // A client that never completes the closing handshake is cut off after a grace period.
    QTimer::singleShot(kCloseGraceMs, this, [this] {
        if (!gone_) socket_->abort();
    });
}

void StreamHandler::finish() {
    if (finished_) return;
    finished_ = true;
    if (tap_) tap_->stop();
    inbox_.clear();
    account(-queued_);
    setReceiving(0);
    endLargeTurn();
    // Only this connection's own end clears the current stream client: a stray connection, or
    // a client that has been replaced, leaves the current one as it is.
    if (client_.ws_stream && client_.ws_stream->socket() == socket_) client_.ws_stream = nullptr;
    logline::write(QStringLiteral("disconnected"));
}

void StreamHandler::release() {
    // The socket belongs to the server; once the handling and the connection are both over,
    // it goes, and this handler (its child) with it.
    if (gone_ && finished_ && !busy_) socket_->deleteLater();
}
