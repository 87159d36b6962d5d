#pragma once

#include "bridge/hub/updatecontrol.h"
#include "devlink/streamer.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class BoardLink;
class Clock;
class FirmwareFetch;
class Notices;
class PortFactory;
class PortLister;
class QHostInfo;
class QJsonObject;
class QThread;
class UpdateAsking;
class UpdateQuestion;
struct BoardState;
struct DownloadLimits;
struct HubTiming;
struct StreamClient;

// Updates the board's firmware from the bridge, one update at a time.
//
// The file comes from a URL (a firmware download), from a client's upload or from the tray's file
// dialog. A download or an upload waits in a temporary file in folder() until the user has
// confirmed it and the flash job has written it; only then is it kept under its own name, and the
// folder keeps the last kKeptFiles such files. A refused, failed or cancelled update leaves nothing
// behind. The user confirms at the tray. Then the port is handed over: the board's state is marked
// as updating, so that the watcher and the frame relay leave the board alone; the board link stops,
// which closes the port; the flasher runs a flash job on that port on a thread of its own (board
// detected, 1,500,000 baud, the built-in stub, the file as image or package). When the job ends,
// well or not, the mark is cleared and no board is connected, so the watcher's next pass connects
// the board as after a plug. A written image counts as done only once the board has started again
// and answered with its firmware version; a board that does not start, or does not come back within
// HubTiming::restartMs, ends the update with kNotStarted. Progress and the result show in the
// tray's tooltip and notifications.
class FirmwareUpdate : public QObject, public UpdateControl {
    Q_OBJECT
  public:
    // What the update uses: the board's state (it takes the port over and hands it back), the
    // current client it tells that the board went, the tray's notices, the board link it
    // stops, where the flasher opens and lists ports and its clock, the restart wait, the
    // download's bounds, and how questions are answered.
    struct Parts {
        BoardState& board;
        const StreamClient& client;
        Notices& notices;
        BoardLink& link;
        PortFactory& ports;
        PortLister& lister;
        Clock& clock;
        const HubTiming& timing;
        const DownloadLimits& download;
        const UpdateAsking& asking;
    };
    explicit FirmwareUpdate(Parts parts);
    // Asks a running job to stop and waits for it (see shutdown()).
    ~FirmwareUpdate() override;

    // True from the start of an update until its result is reported.
    bool busy() const override { return busy_; }

    // Ends the running update with the error "the update was cancelled": a download stops at
    // once (its connection closed), an open question is no longer waited for, and a flash job
    // stops at its next block, after which the board comes back as after a failed update. With
    // `requester`, only an update whose listener has that context is ended. True when an update
    // was ended or is ending.
    bool cancel(const QObject* requester = nullptr) override;

    // Carries out a client's "update_firmware" command, naming `who` in the question.
    // {"url": "http(s)://..."}: the user is asked before anything is fetched, with the server
    // named (and said to be this computer or the local network when it is); until the Yes the
    // listener hears nothing that came from the server. Then the file is downloaded from the
    // addresses shown, checked as the flasher would, and written. {"file_name": ...,
    // "file_data": Base64}: stored under a safe name, checked, then asked about and written.
    // Mistakes in the command are reported to the listener as errors. When the listener's
    // context goes while the question is open, the update ends.
    void command(const QJsonObject& obj, const QString& who, UpdateListener listener) override;
    // The tray's update of the file at `path`, which the user picked: checked, asked about at
    // the tray, then written. Results show in the tray only.
    void updateFromTray(const QString& path, const QString& port) override;

    // True after a write to the board's flash began and did not end in a board running its new
    // firmware, until an update succeeds: the board may not start until it is updated again.
    bool boardNeedsUpdate() const override { return needsUpdate_; }

    // The bridge is ending on a signal. With an update running, it is ended: a flash job is
    // stopped at its next block, and the client and the log are told that the flash is partly
    // written and that the next update repairs it; the temporary file goes. `ended` is called
    // once nothing runs any more. False (and `ended` not called) when no update runs.
    bool endForExit(std::function<void()> ended);

    // The watcher's report of a board start on `port`: the version it answered with, or nullopt
    // when it did not start. Ends an update that waits for its board to come back.
    void boardStarted(const QString& port,
                      const std::optional<ZorviStreamer::Version>& version) override;

    // The port of the board an update would write: the connected board's, else the first
    // listed port with the board's USB identity; empty when there is none.
    QString boardPort() const override;

    // Where downloads and uploads for updates are kept: "zorvicam/firmware" in the user's data
    // folder ($XDG_DATA_HOME, else ~/.local/share, on Linux; the platform's own elsewhere).
    static QString folder();

    // The name an uploaded file is stored under: the last path part with every character but
    // letters, digits, ".", "-" and "_" replaced by "_". Empty when refused: empty, starting
    // with ".", longer than 100 characters, or not ending in ".bin" or ".kfpkg".
    static QString safeFileName(const QString& name);

    // Asks a running job to stop (it does so between steps) and waits up to `waitMs` for it;
    // true when no job runs any more.
    bool shutdown(int waitMs);

    // Largest firmware file taken: the K210's whole flash.
    static constexpr qint64 kMaxFileBytes = 16 * 1024 * 1024;
    // Firmware files kept in the folder after successful updates, the newest ones.
    static constexpr int kKeptFiles = 3;
    // The reason an update ends with when it is cancelled.
    static const QString kCancelled;
    // The reason an update ends with when its image was written but the board did not start it.
    static const QString kNotStarted;
    // Added to the reason when a write to the flash began and did not complete.
    static const QString kMayNotStart;

  private:
    struct Job;
    // Where an update stands; cancel() acts according to it.
    enum class Stage { Idle, Lookup, Download, Confirm, Handover, Flash, Restart };

    void begin(UpdateListener listener);
    bool newTempFile(const QString& name);
    void askAboutUrl(const QUrl& url, const QString& name, const QString& port, const QString& who,
                     const QHostInfo& info);
    void download(const QUrl& url, const QList<QHostAddress>& addresses, const QString& port);
    void ask(const QString& question, bool tray, std::function<void()> yes);
    void confirmThenRun(const QString& path, const QString& who);
    // Fails the update with the flasher's refusal of the file, if it has one.
    bool refuseFile(const QString& path);
    // Why an unconfirmed update is refused, and how to allow it.
    QString notConfirmed() const;
    void run(const QString& path, const QString& port);
    void startJob(const QString& path, const QString& port);
    void jobProgress(const QString& stage, qint64 done, qint64 total);
    void jobEnded(const QString& path, const QString& failure);
    void keepFile();
    void finish();
    // Ends the update with `reason` (in the log and the tray) and tells the listener `toPage`
    // when given, else the same reason.
    void fail(const QString& reason, const QString& toPage = QString());

    BoardState& board_;
    const StreamClient& client_;
    Notices& notices_;
    BoardLink& link_;
    PortFactory& ports_;
    PortLister& lister_;
    Clock& clock_;
    const HubTiming& timing_;
    const DownloadLimits& download_;
    const UpdateAsking& asking_;
    bool busy_ = false;
    Stage stage_ = Stage::Idle;
    // Counts updates; a reply that arrives for an earlier one (after a cancel) is ignored.
    quint64 run_ = 0;
    bool cancelled_ = false;
    QPointer<FirmwareFetch> fetch_;
    QString temp_;     // the temporary file holding a download or an upload; empty for the tray's
    QString keepAs_;   // the name it is kept under once written
    QString written_;  // the name of the file written, while the board restarts
    UpdateListener listener_;
    QString lastStage_;
    QElapsedTimer sinceProgress_;
    std::shared_ptr<Job> job_;
    QThread* thread_ = nullptr;
    std::unique_ptr<UpdateQuestion> question_;  // the one open question, if any
    bool writeBegan_ = false;                   // the running job has begun to write the flash
    bool needsUpdate_ = false;
    std::function<void()> exitEnded_;  // set while the bridge ends on a signal
};
