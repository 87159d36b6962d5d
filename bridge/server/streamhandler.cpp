#include "streamhandler.h"

#include "bridge/hubconstants.h"
#include "bridge/server/jsonmessage.h"
#include "bridge/server/serverlimits.h"
#include "bridge/server/statusmessage.h"
#include "bridge/server/strictbase64.h"
#include "bridge/server/wsconnection.h"
#include "bridge/update/firmwareupdate.h"
#include "bridge/zorvihub.h"
#include "serial/logline.h"

#include <QJsonObject>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>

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

int g_live = 0;
qint64 g_totalQueued = 0;
QList<StreamHandler*> g_handlers;  // every live handler, for the shared budget

QString textField(const QJsonObject& obj, const QString& key) {
    const auto it = obj.constFind(key);
    if (it == obj.constEnd()) throw CommandError(QStringLiteral("missing field \"%1\"").arg(key));
    if (!it->isString()) throw CommandError(QStringLiteral("field \"%1\" is not text").arg(key));
    return it->toString();
}

}  // namespace

StreamHandler::StreamHandler(ZorviHub& hub, QWebSocket* socket, const QString& path)
    : QObject(socket), hub_(hub), socket_(socket), activity_(serverlimits::nextActivity()) {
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
    hub_.ws_stream = connection;
    // A new client learns at once whether a board is there, not only at the next change.
    try {
        connection->sendText(hub_.serial_port ? statusmsg::serialPort(*hub_.serial_port)
                                              : statusmsg::serialGone());
    } catch (const std::exception&) {
    }
    connect(socket_, &QWebSocket::textMessageReceived, this,
            [this](const QString& m) { onMessage(m.toUtf8()); });
    connect(socket_, &QWebSocket::binaryMessageReceived, this, &StreamHandler::onMessage);
}

StreamHandler::~StreamHandler() {
    --g_live;
    g_handlers.removeOne(this);
    account(-queued_);
}

int StreamHandler::live() {
    return g_live;
}

qint64 StreamHandler::totalQueued() {
    return g_totalQueued;
}

bool StreamHandler::holdsConnection() const {
    return !gone_;
}

bool StreamHandler::isCurrent() const {
    return hub_.ws_stream && hub_.ws_stream->socket() == socket_;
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
}

void StreamHandler::enforceBudget() {
    while (g_totalQueued > serverlimits::MAX_TOTAL_QUEUED_BYTES) {
        // The connection holding the most goes first; the current stream client only when no
        // other connection holds anything.
        StreamHandler* victim = nullptr;
        for (StreamHandler* h : std::as_const(g_handlers)) {
            if (h->finished_ || h->queued_ == 0) continue;
            const bool better =
                !victim || (victim->isCurrent() && !h->isCurrent()) ||
                (victim->isCurrent() == h->isCurrent() && h->queued_ > victim->queued_);
            if (better) victim = h;
        }
        if (!victim) return;
        victim->fail(QStringLiteral("all connections together hold more than %1 bytes of "
                                    "waiting messages; closing the one that holds the most (%2)")
                         .arg(serverlimits::MAX_TOTAL_QUEUED_BYTES)
                         .arg(victim->queued_));
    }
}

void StreamHandler::watchTransport(QIODevice* transport) {
    if (transport) connect(transport, &QIODevice::readyRead, this, &StreamHandler::checkUnsent);
}

void StreamHandler::closeFromServer() {
    closing_ = true;
    finish();
    socket_->close();
}

void StreamHandler::onMessage(const QByteArray& utf8) {
    if (finished_) return;
    activity_ = serverlimits::nextActivity();
    inbox_.enqueue(utf8);
    account(utf8.size() + kQueueOverhead);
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
    if (busy_ && hub_.streamer->dropQueued(this) > 0) busy_ = false;
    pump();
    release();
}

void StreamHandler::pump() {
    while (!finished_ && !busy_ && !inbox_.isEmpty()) {
        const QByteArray next = inbox_.dequeue();
        account(-(next.size() + kQueueOverhead));
        if (!handle(next)) return;
    }
    if (gone_ && !busy_ && !finished_) finish();
}

bool StreamHandler::handle(const QByteArray& utf8) {
    try {
        const QJsonValue msg = jsonmsg::parse(utf8);
        logline::write(jsonmsg::render(msg, utf8.size()));
        if (!msg.isObject()) return true;
        const QJsonObject obj = msg.toObject();
        const auto cmd = obj.constFind(QStringLiteral("cmd"));
        if (cmd == obj.constEnd()) return true;
        logline::write(QStringLiteral("Got command :  ") +
                       logline::printable(jsonmsg::render(*cmd, utf8.size(), true)));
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
        if (!hub_.ws_stream) throw CommandError(QStringLiteral("no stream client to answer"));
        hub_.ws_stream->sendText(statusmsg::pong());
    } else if (cmd == QLatin1String("start_camera")) {
        hub_.camera = true;
    } else if (cmd == QLatin1String("stop_camera")) {
        hub_.camera = false;
    } else if (cmd == QLatin1String("run")) {
        const QString code = textField(obj, QStringLiteral("code"));
        busy_ = true;
        hub_.streamer->post(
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
        if (!hub_.firmware_update->cancel(this)) {
            if (auto* own = socket_->findChild<WsConnection*>())
                own->sendText(statusmsg::firmwareError(
                    QStringLiteral("no firmware update of this connection is running")));
        }
    } else if (cmd == QLatin1String("save_file")) {
        const QString name = textField(obj, QStringLiteral("file_name"));
        const QByteArray data = decodeBase64Strict(textField(obj, QStringLiteral("file_data")));
        busy_ = true;
        hub_.streamer->post(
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
    hub_.firmware_update->command(
        obj, origin.isEmpty() ? QStringLiteral("A local program") : origin, std::move(listener));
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
    inbox_.clear();
    account(-queued_);
    // Only this connection's own end clears the current stream client: a stray connection, or
    // a client that has been replaced, leaves the current one as it is.
    if (hub_.ws_stream && hub_.ws_stream->socket() == socket_) hub_.ws_stream = nullptr;
    logline::write(QStringLiteral("disconnected"));
}

void StreamHandler::release() {
    // The socket belongs to the server; once the handling and the connection are both over,
    // it goes, and this handler (its child) with it.
    if (gone_ && finished_ && !busy_) socket_->deleteLater();
}
