#pragma once

#include "bridge/hub/notices.h"
#include "bridge/hub/updatecontrol.h"
#include "tests/common/eventwait.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>
#include <memory>
#include <optional>

// Readable QString values in failure messages.
inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}
inline void PrintTo(const ZorviStreamer::Version& v, std::ostream* os) {
    *os << v.major << '.' << v.minor << '.' << v.patch;
}


// The firmware update as a task sees it, recording what it is asked; nothing is downloaded or
// written.
class FakeUpdates : public UpdateControl {
  public:
    struct Command {
        QJsonObject obj;
        QString who;
        UpdateListener listener;
    };
    struct Start {
        QString port;
        std::optional<ZorviStreamer::Version> version;
    };

    bool busy() const override { return false; }
    // Ends an update only for the context that asked for one.
    bool cancel(const QObject* requester) override {
        cancels << requester;
        for (const Command& c : commands)
            if (c.listener.context == requester) return true;
        return false;
    }
    void command(const QJsonObject& obj, const QString& who, UpdateListener listener) override {
        commands.append({obj, who, std::move(listener)});
    }
    void updateFromTray(const QString&, const QString&) override {}
    QString boardPort() const override { return QString(); }
    bool boardNeedsUpdate() const override { return false; }
    void boardStarted(const QString& port,
                      const std::optional<ZorviStreamer::Version>& version) override {
        if (onStart) onStart();
        starts.append({port, version});
    }

    QList<Command> commands;
    QList<const QObject*> cancels;
    QList<Start> starts;
    std::function<void()> onStart;  // called as a start is reported, before it is recorded
};

// The tray's notices, recorded.
class FakeNotices : public Notices {
  public:
    void notify(const QString& message) override { notes << message; }
    QString running_tooltip() const override { return QStringLiteral("running"); }
    QString toolTip() const override { return tip; }
    void setToolTip(const QString& text) override { tip = text; }
    void showCancelUpdate(bool shown) override { cancelShown = shown; }

    QStringList notes;
    QString tip = QStringLiteral("running");
    bool cancelShown = false;
};

// A WebSocket client on the test's thread, with what it received.
struct LoopClient {
    explicit LoopClient(const QString& origin);
    QWebSocket ws;
    QStringList texts;
    QList<QByteArray> frames;
    QWebSocket* serverSide = nullptr;  // the bridge's end of this connection
};

// A WebSocket server on a free loopback port that hands every connection it accepts to `take`,
// in place of the bridge's own endpoint and its checks.
class Loopback : public QObject {
  public:
    explicit Loopback(std::function<void(QWebSocket*)> take);
    // A client connected to "/stream", once `take` has had the bridge's end of it; null when
    // the connection failed.
    std::unique_ptr<LoopClient> connect(const QString& origin = QString());

  private:
    QWebSocketServer server_;
    std::function<void(QWebSocket*)> take_;
    QWebSocket* last_ = nullptr;
};
