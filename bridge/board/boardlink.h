#pragma once

#include "devlink/streamer.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>

class QThread;

// The hub's board link on a thread of its own. The one ZorviStreamer lives there; the GUI
// thread hands it jobs, each one or more whole exchanges, which run one after another in the
// order they were posted, so exchanges never interleave. A job's result or error comes back to
// the GUI thread as a queued call. The GUI thread never touches the port, so the tray, the
// endpoint and the tasks stay responsive while a board start or a frame transfer runs.
class BoardLink : public QObject {
    Q_OBJECT
  public:
    // Creates the streamer (no port activity) and starts the link's thread.
    BoardLink(PortFactory& ports, Clock& clock, QObject* parent = nullptr);
    // Drops jobs that have not started and waits for the running one to end.
    ~BoardLink() override;

    // Runs `job` on the link's thread after every job posted before it. Afterwards `done` with
    // its result, or `failed` with the error's description, runs on the GUI thread, unless
    // `context` has been destroyed by then. Must be called on the GUI thread.
    template <class R>
    void post(QObject* context, std::function<R(ZorviStreamer&)> job, std::function<void(R)> done,
              std::function<void(const QString&)> failed);
    // The same for a job without a result.
    void post(QObject* context, std::function<void(ZorviStreamer&)> job, std::function<void()> done,
              std::function<void(const QString&)> failed);

    // Jobs posted and not yet finished (GUI thread).
    int pendingJobs() const { return pending_; }
    // Drops the jobs posted for `context` that have not started yet; neither their `done` nor
    // their `failed` runs. A job already running finishes. Returns how many were dropped.
    int dropQueued(QObject* context);

    // Drops the jobs that have not started and ends the thread; true when it ended within
    // `waitMs` (false while an exchange still blocks it). After this no job runs.
    bool shutdown(int waitMs);

  private:
    // Queues `work` (which reports through `reply`) on the link's thread.
    void enqueue(std::function<std::function<void()>()> work, QPointer<QObject> context,
                 std::function<void(const QString&)> failed);

    // A job's state, shared with the link's thread: waiting, running or dropped.
    enum JobState { Waiting, Running, Dropped };
    struct Posted {
        const QObject* context;
        std::shared_ptr<std::atomic<int>> state;
    };
    QList<Posted> posted_;  // jobs not yet finished, GUI thread only
    void finished(const std::atomic<int>* state);

    std::unique_ptr<ZorviStreamer> streamer_;
    QThread* thread_;
    QObject* worker_;  // lives on thread_
    std::shared_ptr<std::atomic<bool>> stopping_;
    int pending_ = 0;
};

template <class R>
void BoardLink::post(QObject* context, std::function<R(ZorviStreamer&)> job,
                     std::function<void(R)> done, std::function<void(const QString&)> failed) {
    static_assert(!std::is_void_v<R>);
    ZorviStreamer* s = streamer_.get();
    enqueue(
        [s, job = std::move(job), done = std::move(done)]() -> std::function<void()> {
            auto result = std::make_shared<R>(job(*s));
            return [done, result] {
                if (done) done(std::move(*result));
            };
        },
        QPointer<QObject>(context), std::move(failed));
}
