#pragma once

#include "devlink/streamer.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QJsonObject;

// Where an update reports: progress (stage "download" or "flash", done of total), the stored
// file's name and the version the board answered with once it started the new firmware, or why
// it did not happen. Calls come on the GUI thread and stop once `context` is gone; the update
// itself goes on.
struct UpdateListener {
    QPointer<QObject> context;
    std::function<void(const QString& stage, qint64 done, qint64 total)> progress;
    std::function<void(const QString& fileName, const QString& version)> done;
    std::function<void(const QString& reason)> error;
};

// The firmware update as the other tasks see it: clients and the tray ask for updates and
// cancel them, the watcher reports board starts, and "/board" asks whether the board needs an
// update. One update at a time; GUI thread only.
class UpdateControl {
  public:
    virtual ~UpdateControl() = default;

    // True from the start of an update until its result is reported.
    virtual bool busy() const = 0;
    // Ends the running update with the error "the update was cancelled". With `requester`,
    // only an update whose listener has that context is ended. True when an update was ended
    // or is ending.
    virtual bool cancel(const QObject* requester = nullptr) = 0;
    // Carries out a client's "update_firmware" command, naming `who` in the question; the
    // results go to `listener`.
    virtual void command(const QJsonObject& obj, const QString& who, UpdateListener listener) = 0;
    // The tray's update of the file at `path`, which the user picked, onto the board on `port`.
    virtual void updateFromTray(const QString& path, const QString& port) = 0;
    // The port of the board an update would write; empty when there is none.
    virtual QString boardPort() const = 0;
    // True after a write to the board's flash began and did not end in a board running its new
    // firmware, until an update succeeds.
    virtual bool boardNeedsUpdate() const = 0;
    // The watcher's report of a board start on `port`: the version it answered with, or nullopt
    // when it did not start.
    virtual void boardStarted(const QString& port,
                              const std::optional<ZorviStreamer::Version>& version) = 0;
};
