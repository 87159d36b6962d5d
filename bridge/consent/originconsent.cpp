#include "originconsent.h"

#include "bridge/consent/machinepolicy.h"
#include "serial/clock.h"

#include <QDir>
#include <QSettings>
#include <QTimer>

#include <algorithm>

const QString OriginConsent::kSettingsKey = QStringLiteral("allowed_origins");

namespace {
// The bridge's settings file: $XDG_CONFIG_HOME/Nimbrel/ZorviCam Bridge.conf on Linux
// (~/.config when unset), HKEY_CURRENT_USER\Software\Nimbrel\ZorviCam Bridge on Windows.
std::unique_ptr<QSettings> settings() {
    auto s = std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                         QStringLiteral("Nimbrel"),
                                         QStringLiteral("ZorviCam Bridge"));
    // The machine's list is read on its own (machinepolicy.h), beside this one; without this
    // it would stand in for the user's list only while the user has none.
    s->setFallbacksEnabled(false);
    return s;
}

QString normalised(QString origin) {
    origin = origin.trimmed();
    while (origin.endsWith(QLatin1Char('/'))) origin.chop(1);
    return origin;
}
}  // namespace

OriginConsent::OriginConsent(ConsentAsker& asker, int timeoutMs, Clock& clock, QObject* parent)
    : QObject(parent), asker_(asker), timeoutMs_(timeoutMs), clock_(clock) {}

OriginConsent::~OriginConsent() {
    for (auto it = open_.begin(); it != open_.end(); ++it) asker_.withdraw(it.key());
}

QStringList OriginConsent::savedOrigins() {
    // A hand-written single value reads as text, a list as a list; both come out as a list.
    QStringList out;
    for (const QString& o : settings()->value(kSettingsKey).toStringList())
        if (!normalised(o).isEmpty()) out << normalised(o);
    return out;
}

QString OriginConsent::settingsFile() {
    // Shown to users as they write it: native separators, and a registry key without the
    // leading "\" that QSettings puts before it.
    QString name = QDir::toNativeSeparators(settings()->fileName());
    if (name.startsWith(QLatin1String("\\HKEY_"))) name.remove(0, 1);
    return name;
}

void OriginConsent::request(const QString& origin, QObject* context,
                            std::function<void(ConsentVerdict)> decided) {
    const auto verdict = [](bool allowed) {
        return allowed ? ConsentVerdict::Allowed : ConsentVerdict::Refused;
    };
    // The settings file is read on every request, so an origin added by hand counts at once.
    if (savedOrigins().contains(origin) || machinepolicy::allowedOrigins().contains(origin))
        return decided(ConsentVerdict::Allowed);
    if (const auto it = session_.constFind(origin); it != session_.constEnd())
        return decided(verdict(*it));
    const double now = clock_.now();
    if (const auto it = unanswered_.constFind(origin); it != unanswered_.constEnd()) {
        if (now < *it) return decided(ConsentVerdict::Refused);
        unanswered_.erase(it);
    }
    if (auto it = open_.find(origin); it != open_.end()) {
        (*it)->lastSeen = now;
        QList<Waiter>& waiters = (*it)->waiters;
        waiters.erase(std::remove_if(waiters.begin(), waiters.end(),
                                     [](const Waiter& w) { return !w.context; }),
                      waiters.end());
        if (waiters.size() >= kMaxWaitersPerOrigin) return decided(ConsentVerdict::Refused);
        waiters.append({context, std::move(decided)});
        return;
    }
    if (!asker_.canAsk()) return decided(ConsentVerdict::Refused);
    if (!mayAsk(origin, now)) {
        turnAway(origin, now);
        return decided(ConsentVerdict::Crowded);
    }
    turnedAway_.remove(origin);
    nextQuestionAt_ = now + kQuestionGapS;

    auto question = std::make_shared<Question>();
    question->lastSeen = now;
    question->waiters.append({context, std::move(decided)});
    question->timer = new QTimer(this);
    question->timer->setSingleShot(true);
    connect(question->timer, &QTimer::timeout, this, [this, origin] {
        asker_.withdraw(origin);
        unanswered_.insert(origin, clock_.now() + UNANSWERED_DENY_S);
        settle(origin, ConsentVerdict::Refused);
    });
    open_.insert(origin, question);
    question->timer->start(timeoutMs_);
    // The answer may come back at any time later, or not at all; a stale one is ignored.
    std::weak_ptr<Question> asked = question;
    asker_.ask(origin, [this, origin, asked](ConsentAnswer answer) {
        const auto q = asked.lock();
        if (!q || open_.value(origin) != q) return;
        if (answer == ConsentAnswer::AlwaysAllow) remember(origin);
        session_.insert(origin, answer != ConsentAnswer::Deny);
        settle(origin, answer != ConsentAnswer::Deny ? ConsentVerdict::Allowed
                                                     : ConsentVerdict::Refused);
    });
}

bool OriginConsent::mayAsk(const QString& origin, double now) {
    for (auto it = turnedAway_.begin(); it != turnedAway_.end();)
        it = now - *it >= kTurnedAwayS ? turnedAway_.erase(it) : ++it;
    // While others are being turned away, an origin asking for the first time waits its turn
    // behind those that came back.
    if (!turnedAway_.isEmpty() && !turnedAway_.contains(origin)) return false;
    if (now < nextQuestionAt_) return false;
    return open_.size() < kMaxOpenQuestions || makeRoom(now);
}

void OriginConsent::turnAway(const QString& origin, double now) {
    if (!turnedAway_.contains(origin) && turnedAway_.size() >= kTurnedAwayOrigins) {
        // The one turned away the longest ago is forgotten first.
        auto oldest = turnedAway_.begin();
        for (auto it = turnedAway_.begin(); it != turnedAway_.end(); ++it)
            if (*it < *oldest) oldest = it;
        turnedAway_.erase(oldest);
    }
    turnedAway_.insert(origin, now);
}

bool OriginConsent::makeRoom(double now) {
    QString stalest;
    double seen = 0;
    for (auto it = open_.cbegin(); it != open_.cend(); ++it) {
        const bool waited = std::any_of((*it)->waiters.cbegin(), (*it)->waiters.cend(),
                                        [](const Waiter& w) { return bool(w.context); });
        if (!waited && (stalest.isNull() || (*it)->lastSeen < seen)) {
            stalest = it.key();
            seen = (*it)->lastSeen;
        }
    }
    if (stalest.isNull()) return false;
    // Nobody waits on it: taken back as if never asked. When its page comes back it is one
    // that returned, and is asked anew.
    asker_.withdraw(stalest);
    settle(stalest, ConsentVerdict::Refused);
    turnAway(stalest, now);
    return true;
}

void OriginConsent::settle(const QString& origin, ConsentVerdict verdict) {
    const std::shared_ptr<Question> q = open_.take(origin);
    if (!q) return;
    q->timer->deleteLater();
    for (const Waiter& w : q->waiters)
        if (w.context) w.decided(verdict);
}

void OriginConsent::remember(const QString& origin) {
    const auto s = settings();
    QStringList list = savedOrigins();
    if (!list.contains(origin)) list << origin;
    s->setValue(kSettingsKey, list);
    s->sync();
}
