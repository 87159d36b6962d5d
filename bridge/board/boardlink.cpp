/*
 * Runs jobs against one streamer on a private thread and brings each outcome back to the GUI
 * thread as a queued call. A job goes through enqueue(), which counts it in pending_ and lists it
 * in posted_, both touched on the GUI thread alone. The atomic state shared with the link's thread
 * decides whether the job runs or is dropped: whichever side first moves it out of Waiting wins.
 */
#include "boardlink.h"

#include <QThread>

BoardLink::BoardLink(PortFactory& ports, Clock& clock, QObject* parent)
    : QObject(parent),
      streamer_(std::make_unique<ZorviStreamer>(ports, clock)),
      thread_(new QThread),
      worker_(new QObject),
      stopping_(std::make_shared<std::atomic<bool>>(false)) {
    // The worker has no parent because moveToThread() refuses an object that has one; the
    // deleteLater() connection frees it as the thread ends.
    thread_->setObjectName(QStringLiteral("board link"));
    worker_->moveToThread(thread_);
    connect(thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start();
}

BoardLink::~BoardLink() {
    // A negative wait has no limit, so a running job, which holds a raw pointer to the streamer,
    // ends before streamer_ is destroyed.
    shutdown(-1);
    delete thread_;
}

void BoardLink::post(QObject* context, std::function<void(ZorviStreamer&)> job,
                     std::function<void()> done, std::function<void(const QString&)> failed) {
    ZorviStreamer* s = streamer_.get();
    enqueue(
        [s, job = std::move(job), done = std::move(done)]() -> std::function<void()> {
            job(*s);
            return [done] {
                if (done) done();
            };
        },
        QPointer<QObject>(context), std::move(failed));
}

void BoardLink::enqueue(std::function<std::function<void()>()> work, QPointer<QObject> context,
                        std::function<void(const QString&)> failed) {
    if (stopping_->load()) return;
    ++pending_;
    auto stopping = stopping_;
    auto state = std::make_shared<std::atomic<int>>(Waiting);
    posted_.append({context.data(), state});
    // The reply is always posted to this object, which lives on the GUI thread for as long as
    // the link thread runs; `context` is only looked at there, where it can be checked safely.
    QMetaObject::invokeMethod(
        worker_,
        [this, stopping, state, work = std::move(work), context, failed = std::move(failed)] {
            if (stopping->load()) return;
            std::function<void()> reply;
            // A job dropped before it started has been accounted for already.
            int waiting = Waiting;
            if (!state->compare_exchange_strong(waiting, Running)) return;
            try {
                reply = work();
            } catch (const std::exception& e) {
                const QString why = QString::fromUtf8(e.what());
                reply = [failed, why] {
                    if (failed) failed(why);
                };
            } catch (...) {
                reply = [failed] {
                    if (failed) failed(QStringLiteral("unknown error"));
                };
            }
            // A job that ends after shutdown began posts no reply, so neither of its callbacks
            // runs.
            if (stopping->load()) return;
            QMetaObject::invokeMethod(
                this,
                [this, state, context, reply = std::move(reply)] {
                    // Counted off before the callback, and even when the context is gone, so a
                    // pendingJobs() call inside the callback no longer includes this job.
                    finished(state.get());
                    if (context) reply();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

void BoardLink::finished(const std::atomic<int>* state) {
    --pending_;
    for (int i = 0; i < posted_.size(); ++i)
        if (posted_[i].state.get() == state) {
            posted_.removeAt(i);
            break;
        }
}

int BoardLink::dropQueued(QObject* context) {
    int dropped = 0;
    // Walks backwards so that removeAt() shifts no entry still to be visited. With three jobs for
    // one context and the first already running, the exchange fails for that one: the result is 2
    // and pending_ falls from 3 to 1.
    for (int i = posted_.size() - 1; i >= 0; --i) {
        int waiting = Waiting;
        if (posted_[i].context == context &&
            posted_[i].state->compare_exchange_strong(waiting, Dropped)) {
            posted_.removeAt(i);
            --pending_;
            ++dropped;
        }
    }
    return dropped;
}

bool BoardLink::shutdown(int waitMs) {
    // Set before quit() so that a job still queued returns at once instead of delaying the end of
    // the thread.
    stopping_->store(true);
    if (!thread_->isRunning()) return true;
    thread_->quit();
    return waitMs < 0 ? thread_->wait() : thread_->wait(static_cast<unsigned long>(waitMs));
}
