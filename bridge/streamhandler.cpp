#include "streamhandler.h"

#include "bridge/firmwareupdate.h"
#include "bridge/statusmessage.h"
#include "bridge/strictbase64.h"
#include "bridge/wsconnection.h"
#include "bridge/zorvihub.h"
#include "serial/logline.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebSocket>

namespace {

// A command that cannot be carried out; what() is the description in the error line.
class CommandError : public std::runtime_error {
  public:
    explicit CommandError(const QString& why) : std::runtime_error(why.toStdString()) {}
};

// Longest rendering of a received message in the log; a "save_file" can carry megabytes.
constexpr int kMaxLogged = 1000;

// Any JSON value, not only objects and arrays: the value is parsed as the one element of an
// array, which QJsonDocument accepts at the top level.
QJsonValue parseJson(const QByteArray& utf8) {
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson("[" + utf8 + "]", &err);
    if (err.error != QJsonParseError::NoError || !doc.isArray() || doc.array().size() != 1)
        throw CommandError(QStringLiteral("invalid JSON: %1")
                               .arg(err.error != QJsonParseError::NoError
                                        ? err.errorString()
                                        : QStringLiteral("not a single value")));
    return doc.array().at(0);
}

// One line for the log: `v` in compact JSON, cut short after kMaxLogged characters. A string
// is shown bare when `bareString` (a command's name), else in its JSON form, so that a message
// that is a string reads as the message it was.
QString render(const QJsonValue& v, bool bareString) {
    QString text;
    if (v.isString() && bareString) {
        text = v.toString();
    } else {
        const QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
        text = QString::fromUtf8(a.mid(1, a.size() - 2));
    }
    if (text.size() > kMaxLogged)
        text = text.left(kMaxLogged) + QStringLiteral("... (%1 characters)").arg(text.size());
    return text;
}

QString textField(const QJsonObject& obj, const QString& key) {
    const auto it = obj.constFind(key);
    if (it == obj.constEnd()) throw CommandError(QStringLiteral("missing field \"%1\"").arg(key));
    if (!it->isString()) throw CommandError(QStringLiteral("field \"%1\" is not text").arg(key));
    return it->toString();
}

}  // namespace

StreamHandler::StreamHandler(ZorviHub& hub, QWebSocket* socket, const QString& path)
    : QObject(socket), hub_(hub), socket_(socket) {
    connect(socket_, &QWebSocket::disconnected, this, &StreamHandler::onDisconnected);
    if (path != QLatin1String("/stream")) {
        finish();
        socket_->close();
        return;
    }
    logline::write(QStringLiteral("got connection stream"));
    hub_.ws_stream = new WsConnection(socket_);
    connect(socket_, &QWebSocket::textMessageReceived, this,
            [this](const QString& m) { onMessage(m.toUtf8()); });
    connect(socket_, &QWebSocket::binaryMessageReceived, this, &StreamHandler::onMessage);
}

void StreamHandler::closeFromServer() {
    finish();
    socket_->close();
}

void StreamHandler::onMessage(const QByteArray& utf8) {
    if (finished_) return;
    inbox_.enqueue(utf8);
    pump();
}

void StreamHandler::onDisconnected() {
    gone_ = true;
    pump();
    // The socket belongs to the server; once both sides are done it can go.
    if (finished_) socket_->deleteLater();
}

void StreamHandler::pump() {
    while (!finished_ && !busy_ && !inbox_.isEmpty()) {
        if (!handle(inbox_.dequeue())) return;
    }
    // Messages that came before the close are carried out first; then the loop ends.
    if (gone_ && !busy_ && !finished_) finish();
}

bool StreamHandler::handle(const QByteArray& utf8) {
    try {
        const QJsonValue msg = parseJson(utf8);
        logline::write(render(msg, false));
        if (!msg.isObject()) return true;
        const QJsonObject obj = msg.toObject();
        const auto cmd = obj.constFind(QStringLiteral("cmd"));
        if (cmd == obj.constEnd()) return true;
        logline::write(QStringLiteral("Got command :  ") + render(*cmd, true));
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
            });
    } else if (cmd == QLatin1String("flash")) {
        // The url is only read: the bridge starts no download or flash job for a client.
        if (!obj.contains(QStringLiteral("url")))
            throw CommandError(QStringLiteral("missing field \"url\""));
    } else if (cmd == QLatin1String("update_firmware")) {
        updateFirmware(obj);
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
    listener.done = [send](const QString& name) { send(statusmsg::firmwareDone(name)); };
    listener.error = [send](const QString& why) { send(statusmsg::firmwareError(why)); };
    const QString origin = socket_->origin();
    hub_.firmware_update->command(
        obj, origin.isEmpty() ? QStringLiteral("A local program") : origin, std::move(listener));
}

void StreamHandler::boardJobDone() {
    busy_ = false;
    pump();
    if (gone_ && finished_) socket_->deleteLater();
}

void StreamHandler::fail(const QString& why) {
    if (finished_) return;
    logline::write(QStringLiteral("[ZorviServer] ERROR Stream :  ") + why);
    finish();
    socket_->close();
}

void StreamHandler::finish() {
    if (finished_) return;
    finished_ = true;
    inbox_.clear();
    hub_.ws_stream = nullptr;
    logline::write(QStringLiteral("disconnected"));
}
