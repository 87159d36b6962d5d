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

// What becomes of a handshake's origin: it may use the bridge, it may not, or it was not asked
// about because too many origins are asking at once (its page may try again).
enum class ConsentVerdict { Allowed, Refused, Crowded };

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
// retrying does not keep the question up.
//
// Many origins asking at once can neither bury the user in questions nor keep a real one from
// being asked: at most one new question is put every kQuestionGapS seconds, and at most
// kMaxOpenQuestions are open; an origin beyond that is turned away at once (Crowded). While
// origins are being turned away, the next question goes to one that comes back after being
// turned away (a page that retries), not to one that asks for the first time, so a flood of
// new origins that never return cannot take every turn. To make room, the question nobody
// waits on that was seen last the longest ago is taken back (without counting as an answer),
// so an origin whose page keeps retrying keeps its question over one that never came back.
class OriginConsent : public QObject {
    Q_OBJECT
  public:
    // The settings key of the list of always-allowed origins.
    static const QString kSettingsKey;
    // Questions that may be open at the same time.
    static constexpr int kMaxOpenQuestions = 8;
    // Least time between two new questions, over all origins, in seconds.
    static constexpr double kQuestionGapS = 2.0;
    // How long an origin that was turned away counts as coming back when it asks again, in
    // seconds, and how many such origins are kept in mind.
    static constexpr double kTurnedAwayS = 60.0;
    static constexpr int kTurnedAwayOrigins = 1024;
    // Handshakes of one origin that may wait for the answer; further ones are refused at once.
    static constexpr int kMaxWaitersPerOrigin = 4;
    // How long an unanswered question counts as "Deny" for its origin, in seconds.
    static constexpr double UNANSWERED_DENY_S = 600;

    // `clock` measures how long an unanswered question's "Deny" holds.
    OriginConsent(ConsentAsker& asker, int timeoutMs, Clock& clock, QObject* parent = nullptr);
    ~OriginConsent() override;

    // Calls `decided` with the verdict on `origin`: at once when the answer is known or the
    // origin is turned away, else once the user answers or the time-out passes. `decided` is
    // not called when `context` is gone by then.
    void request(const QString& origin, QObject* context,
                 std::function<void(ConsentVerdict)> decided);
    // The origins in the settings file, as written there (trimmed, without a trailing "/").
    static QStringList savedOrigins();
    // Where the settings file is (the registry path on Windows).
    static QString settingsFile();
    // Questions waiting for an answer now.
    int openQuestions() const { return int(open_.size()); }

  private:
    struct Waiter {
        QPointer<QObject> context;
        std::function<void(ConsentVerdict)> decided;
    };
    struct Question {
        QList<Waiter> waiters;
        QTimer* timer = nullptr;
        double lastSeen = 0;  // the clock's time of the origin's latest handshake
    };
    void settle(const QString& origin, ConsentVerdict verdict);
    void remember(const QString& origin);
    // True when a new question for `origin` may be put now (room made if need be).
    bool mayAsk(const QString& origin, double now);
    void turnAway(const QString& origin, double now);
    // Takes back the question without a live waiter whose origin was seen last the longest
    // ago; false when every one has one.
    bool makeRoom(double now);

    ConsentAsker& asker_;
    int timeoutMs_;
    Clock& clock_;
    double nextQuestionAt_ = -1e300;     // the clock's time from which a new question may go
    QHash<QString, double> turnedAway_;  // origins turned away, with when it last happened
    QHash<QString, bool> session_;       // answers that hold until the bridge ends
    QHash<QString, double> unanswered_;  // refused until this time of clock_
    QHash<QString, std::shared_ptr<Question>> open_;
};
