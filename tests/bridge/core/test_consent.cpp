// The rules of origin consent that no page can get around: one question per origin, a bounded
// number of handshakes waiting on it, an unanswered question that counts as "Deny" for ten
// minutes, new questions rationed so that a flood of origins can neither bury the user nor keep
// a page that retries from being asked, and a window where only a deliberate click answers.
#include "bridgefixture.h"
#include "scriptedasker.h"
#include "userfolders.h"

#include "bridge/consent/originconsent.h"
#include "bridge/consent/originquestion.h"

#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>

namespace {

// One handshake waiting for the decision.
struct Waiter {
    QObject context;
    std::optional<ConsentVerdict> decision;
};

constexpr auto kAllowed = ConsentVerdict::Allowed;
constexpr auto kRefused = ConsentVerdict::Refused;
constexpr auto kCrowded = ConsentVerdict::Crowded;

class Consent : public ::testing::Test {
  protected:
    void SetUp() override { clearBridgeSettings(); }
    void request(const QString& origin, Waiter& w) {
        consent.request(origin, &w.context, [&w](ConsentVerdict v) { w.decision = v; });
    }
    VirtualClock clock{0};
    ScriptedAsker asker;
    OriginConsent consent{asker, 100, clock};
};

const QString kPage = QStringLiteral("https://page.example");

}  // namespace

// An unanswered question refuses its origin and keeps refusing it, without a question, for
// ten minutes; then the origin is asked again.
TEST_F(Consent, AnUnansweredQuestionCountsAsDenyForTenMinutes) {
    Waiter first;
    request(kPage, first);
    ASSERT_TRUE(waitUntil([&] { return first.decision.has_value(); }));
    EXPECT_EQ(first.decision, kRefused);
    EXPECT_EQ(asker.withdrawn, QStringList{kPage});
    const struct {
        double after;  // seconds of the clock since the time-out
        bool askedAgain;
    } rows[] = {{0, false}, {599.5, false}, {600.5, true}};
    double at = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.after);
        clock.advance(r.after - at);
        at = r.after;
        Waiter again;
        request(kPage, again);
        EXPECT_EQ(asker.asked.count(kPage), r.askedAgain ? 2 : 1);
        EXPECT_EQ(again.decision, r.askedAgain ? std::nullopt : std::optional(kRefused));
    }
    // Another origin is not affected.
    clock.advance(OriginConsent::kQuestionGapS);
    Waiter other;
    request(QStringLiteral("https://other.example"), other);
    EXPECT_TRUE(asker.asked.contains(QStringLiteral("https://other.example")));
}

// However many handshakes of one origin wait, there is one question; beyond
// kMaxWaitersPerOrigin they are refused at once, and those that left free their place.
TEST_F(Consent, OneQuestionPerOriginAndFewWaiters) {
    const int n = OriginConsent::kMaxWaitersPerOrigin;
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < n + 3; ++i) {
        waiters.push_back(std::make_unique<Waiter>());
        request(kPage, *waiters.back());
    }
    EXPECT_EQ(asker.asked.count(kPage), 1);
    for (int i = 0; i < n + 3; ++i)
        EXPECT_EQ(waiters[i]->decision, i < n ? std::nullopt : std::optional(kRefused)) << i;
    // One that waited goes away: its place is free again.
    waiters[0].reset();
    Waiter late;
    request(kPage, late);
    EXPECT_FALSE(late.decision.has_value());
    asker.answer(kPage, ConsentAnswer::Allow);
    EXPECT_EQ(late.decision, kAllowed);
    for (int i = 1; i < n; ++i) EXPECT_EQ(waiters[i]->decision, kAllowed) << i;
}

// New questions are rationed: one every kQuestionGapS over all origins. While origins are
// being turned away, the turn goes to one that comes back (a page that retries), so a flood of
// origins that each ask once takes no turn from it.
TEST_F(Consent, AFloodOfNewOriginsCannotTakeTheTurnOfAPageThatRetries) {
    OriginConsent patient{asker, 60000, clock};
    auto ask = [&](const QString& origin) {
        auto w = std::make_unique<Waiter>();
        Waiter* raw = w.get();
        patient.request(origin, &raw->context, [raw](ConsentVerdict v) { raw->decision = v; });
        return w;
    };
    auto flood = [](int i) { return QStringLiteral("https://e%1.evil.test").arg(i); };
    std::vector<std::unique_ptr<Waiter>> kept;
    kept.push_back(ask(flood(0)));
    EXPECT_EQ(ask(flood(1))->decision, kCrowded) << "two questions within 2 s";
    clock.advance(0.5);
    EXPECT_EQ(ask(kPage)->decision, kCrowded);
    // Long after the gap, origins that ask for the first time still wait behind the page.
    clock.advance(OriginConsent::kQuestionGapS);
    for (int i = 2; i < 50; ++i) EXPECT_EQ(ask(flood(i))->decision, kCrowded) << i;
    kept.push_back(ask(kPage));
    EXPECT_FALSE(kept.back()->decision.has_value());
    EXPECT_EQ(asker.asked, (QStringList{flood(0), kPage}));
    asker.answer(kPage, ConsentAnswer::Allow);
    EXPECT_EQ(kept.back()->decision, kAllowed);
    // A flood origin that does come back is asked in its turn, not before.
    EXPECT_EQ(ask(flood(7))->decision, kCrowded);
    clock.advance(OriginConsent::kQuestionGapS);
    kept.push_back(ask(flood(7)));
    EXPECT_EQ(asker.asked.last(), flood(7));
    // Once nobody has been turned away for a while, a new origin is asked at once again.
    clock.advance(OriginConsent::kTurnedAwayS + OriginConsent::kQuestionGapS);
    kept.push_back(ask(QStringLiteral("https://new.example")));
    EXPECT_EQ(asker.asked.last(), QStringLiteral("https://new.example"));
}

// At most kMaxOpenQuestions are open. While every one has a handshake waiting, another origin
// is turned away; otherwise the question whose origin was seen last the longest ago makes room
// (taken back, not answered), so an origin whose page keeps retrying keeps its question.
TEST_F(Consent, AtMostEightQuestionsAndARetryingPageKeepsItsOwn) {
    OriginConsent patient{asker, 600000, clock};
    const int n = OriginConsent::kMaxOpenQuestions;
    auto origin = [](int i) { return QStringLiteral("https://o%1.example").arg(i); };
    std::vector<std::unique_ptr<Waiter>> open;
    auto ask = [&](const QString& o) {
        open.push_back(std::make_unique<Waiter>());
        Waiter* w = open.back().get();
        patient.request(o, &w->context, [w](ConsentVerdict v) { w->decision = v; });
        return w;
    };
    for (int i = 0; i < n; ++i) {
        ask(origin(i));
        clock.advance(OriginConsent::kQuestionGapS);
    }
    ASSERT_EQ(patient.openQuestions(), n);
    EXPECT_EQ(ask(origin(n))->decision, kCrowded) << "every question has a handshake waiting";
    // The pages' handshakes are closed (the waiting cap does that); the page of o3 comes back
    // and its new handshake is closed too.
    open.clear();
    ask(origin(3));
    open.clear();
    EXPECT_EQ(asker.asked.count(origin(3)), 1);
    QStringList expectTaken;
    for (int k : {0, 1, 2, 4}) {
        clock.advance(OriginConsent::kQuestionGapS);
        const QString newcomer = origin(100 + k);
        EXPECT_EQ(ask(newcomer)->decision, kCrowded);  // first time, while others wait
        clock.advance(OriginConsent::kQuestionGapS);
        ask(newcomer);
        EXPECT_EQ(asker.asked.last(), newcomer);
        expectTaken << origin(k);
        EXPECT_EQ(asker.withdrawn, expectTaken);
        EXPECT_EQ(patient.openQuestions(), n);
    }
    // A question taken back was not answered: its origin is asked again when it returns.
    open.clear();
    clock.advance(OriginConsent::kQuestionGapS);
    Waiter* back = ask(origin(0));
    EXPECT_FALSE(back->decision.has_value());
    EXPECT_EQ(asker.asked.count(origin(0)), 2);
}

// The question window itself: buttons without keys that work only after a second on the
// screen, a window that does not take the focus, and names shown as plain text.
TEST(QuestionWindow, OnlyAnArmedButtonAnswers) {
    QStringList notes;
    OriginQuestion question([&](const QString& text) { notes << text; });
    std::optional<ConsentAnswer> answer;
    const QString tricky = QString::fromUtf8("https://a.example\xE2\x80\xAE");
    question.ask(tricky, [&](ConsentAnswer a) { answer = a; });
    QWidget* window = question.window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    QStringList labels;
    for (QLabel* l : window->findChildren<QLabel*>()) {
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
        labels << l->text();
    }
    EXPECT_TRUE(labels.contains(
        QStringLiteral("Allow https://a.example\\u{202E} to use the camera board?")));
    const QList<QPushButton*> buttons = window->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 4);  // Allow, Always allow, Deny, Deny all
    for (QPushButton* b : buttons) {
        EXPECT_FALSE(b->text().contains(QLatin1Char('&'))) << b->text().toStdString();
        EXPECT_EQ(b->focusPolicy(), Qt::NoFocus);
        EXPECT_FALSE(b->isEnabled()) << "armed at once: " << b->text().toStdString();
    }
    auto typeInto = [&] {
        for (QWidget* target :
             QList<QWidget*>{window} + QList<QWidget*>(buttons.begin(), buttons.end())) {
            for (const auto& [key, mods] : {std::pair{Qt::Key_A, Qt::AltModifier},
                                            {Qt::Key_W, Qt::AltModifier},
                                            {Qt::Key_D, Qt::NoModifier},
                                            {Qt::Key_Return, Qt::NoModifier},
                                            {Qt::Key_Space, Qt::NoModifier},
                                            {Qt::Key_Escape, Qt::NoModifier}}) {
                QKeyEvent press(QEvent::KeyPress, key, mods);
                QKeyEvent release(QEvent::KeyRelease, key, mods);
                QCoreApplication::sendEvent(target, &press);
                QCoreApplication::sendEvent(target, &release);
            }
        }
    };
    typeInto();
    buttons[0]->click();  // not armed yet
    spin(50);
    EXPECT_FALSE(answer.has_value());
    ASSERT_TRUE(waitUntil([&] { return buttons[0]->isEnabled(); }, 3000));
    typeInto();
    spin(50);
    EXPECT_FALSE(answer.has_value());
    EXPECT_EQ(question.listed(), QStringList{tricky});

    // A new question re-arms "Deny all", which would otherwise answer it unseen, and comes
    // without a notification of its own while the window is open.
    question.ask(QStringLiteral("https://b.example"), [&](ConsentAnswer) {});
    QPushButton* denyAll = nullptr;
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->text() == QLatin1String("Deny all")) denyAll = b;
    ASSERT_NE(denyAll, nullptr);
    EXPECT_FALSE(denyAll->isEnabled());
    EXPECT_EQ(notes, QStringList{OriginQuestion::text(tricky)});

    // The window may have been moved as it grew: the button waits until it stood still.
    ASSERT_TRUE(waitUntil([&] { return buttons[1]->isEnabled(); }, 3000));
    buttons[1]->click();  // "Always allow" for the first origin
    EXPECT_EQ(answer, ConsentAnswer::AlwaysAllow);
    EXPECT_EQ(question.listed(), QStringList{QStringLiteral("https://b.example")});
}

// A button that moves waits its second again: when a question above goes, the rows below move
// up and none of their buttons answers until it has stood still for a second; the one that
// did not move stays armed.
TEST(QuestionWindow, AButtonThatMovesWaitsAgain) {
    OriginQuestion question([](const QString&) {});
    std::optional<QString> answered;
    const QStringList origins = {QStringLiteral("https://e0.evil.test"),
                                 QStringLiteral("https://blocks.example"),
                                 QStringLiteral("https://e1.evil.test")};
    for (const QString& o : origins) question.ask(o, [&, o](ConsentAnswer) { answered = o; });
    QWidget* window = question.window();
    window->show();
    auto button = [&](const QString& name) {
        for (QPushButton* b : window->findChildren<QPushButton*>())
            if (b->accessibleName() == name && b->isVisible()) return b;
        return static_cast<QPushButton*>(nullptr);
    };
    QPushButton* first = button(QStringLiteral("Allow https://e0.evil.test"));
    QPushButton* aimed = button(QStringLiteral("Allow https://blocks.example"));
    QPushButton* below = button(QStringLiteral("Allow https://e1.evil.test"));
    ASSERT_TRUE(first && aimed && below);
    ASSERT_TRUE(waitUntil([&] { return below->isEnabled() && aimed->isEnabled(); }, 3000));
    const QRect aimedPlace(aimed->mapTo(window, QPoint()), aimed->size());

    // The last question goes: nothing above the others moves, so they stay armed.
    question.withdraw(origins[2]);
    spin(100);
    EXPECT_TRUE(aimed->isEnabled());
    EXPECT_TRUE(first->isEnabled());
    question.ask(origins[2], [&](ConsentAnswer) { answered = origins[2]; });
    below = button(QStringLiteral("Allow https://e1.evil.test"));
    ASSERT_TRUE(waitUntil([&] { return below->isEnabled(); }, 3000));

    // The first question goes: the rows below move up, and the one now where the aimed one
    // was cannot be clicked.
    question.withdraw(origins[0]);
    ASSERT_TRUE(waitUntil([&] { return aimed->mapTo(window, QPoint()) != aimedPlace.topLeft(); }));
    EXPECT_EQ(QRect(below->mapTo(window, QPoint()), below->size()), aimedPlace);
    EXPECT_FALSE(below->isEnabled());
    EXPECT_FALSE(aimed->isEnabled());
    below->click();
    aimed->click();
    spin(50);
    EXPECT_FALSE(answered.has_value());
    EXPECT_TRUE(waitUntil([&] { return below->isEnabled(); }, 3000));
    below->click();
    EXPECT_EQ(answered, origins[2]);
}
