#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class Clock;
class QTimer;

// The user's answer to "Allow ... to use the camera board?".
enum class ConsentAnswer { Allow, AlwaysAllow, Deny };

// Who puts the question to the user (the tray's dialog; a scripted stand-in in tests).
class ConsentAsker {
  public:
    virtual ~ConsentAsker() = default;
    // True when there is someone to ask (a system tray); without one every origin that is not
    // allowed already is refused.
    virtual bool canAsk() const = 0;
    // Puts the question for `origin`; calls `answer` at most once, on the GUI thread.
    virtual void ask(const QString& origin, std::function<void(ConsentAnswer)> answer) = 0;
    // Takes the question for `origin` back (it went unanswered); its answer is no longer
    // wanted.
    virtual void withdraw(const QString& origin) = 0;
};

// Decides which web origins may use the bridge. Origins the user chose "Always allow" for, or
// wrote into the bridge's settings file by hand (key `allowed_origins`), are allowed at once;
// "Allow" and "Deny" hold until the bridge ends. Any other origin is asked about once,
// however many handshakes wait for that answer; a question left unanswered until the time-out
// counts as "Deny" for UNANSWERED_DENY_S more seconds (in memory only), so a page that keeps
// retrying does not keep the question up. Many origins asking at once cannot keep a new one
// from being asked: at kMaxOpenQuestions, the oldest question nobody waits on any more is
// taken back (without counting as an answer) to make room.
class OriginConsent : public QObject {
    Q_OBJECT
  public:
    // The settings key of the list of always-allowed origins.
    static const QString kSettingsKey;
    // Questions that may be open at the same time.
    static constexpr int kMaxOpenQuestions = 64;
    // Handshakes of one origin that may wait for the answer; further ones are refused at once.
    static constexpr int kMaxWaitersPerOrigin = 4;
    // How long an unanswered question counts as "Deny" for its origin, in seconds.
    static constexpr double UNANSWERED_DENY_S = 600;

    // `clock` measures how long an unanswered question's "Deny" holds.
    OriginConsent(ConsentAsker& asker, int timeoutMs, Clock& clock, QObject* parent = nullptr);
    ~OriginConsent() override;

    // Calls `decided` with true when `origin` may use the bridge and false when it may not:
    // at once when the answer is known, else once the user answers or the time-out passes.
    // `decided` is not called when `context` is gone by then.
    void request(const QString& origin, QObject* context, std::function<void(bool)> decided);
    // The origins in the settings file, as written there (trimmed, without a trailing "/").
    static QStringList savedOrigins();
    // Where the settings file is (the registry path on Windows).
    static QString settingsFile();
    // Questions waiting for an answer now.
    int openQuestions() const { return int(open_.size()); }

  private:
    struct Waiter {
        QPointer<QObject> context;
        std::function<void(bool)> decided;
    };
    struct Question {
        QList<Waiter> waiters;
        QTimer* timer = nullptr;
        qint64 order = 0;  // when it was asked, relative to the others
    };
    void settle(const QString& origin, bool allowed);
    void remember(const QString& origin);
    // Takes back the oldest question without a live waiter; false when every one has one.
    bool makeRoom();

    ConsentAsker& asker_;
    int timeoutMs_;
    Clock& clock_;
    qint64 asked_ = 0;
    QHash<QString, bool> session_;       // answers that hold until the bridge ends
    QHash<QString, double> unanswered_;  // refused until this time of clock_
    QHash<QString, std::shared_ptr<Question>> open_;
};
