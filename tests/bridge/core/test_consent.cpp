// The rules of origin consent that no page can get around: one question per origin, a bounded
// number of handshakes waiting on it, an unanswered question that counts as "Deny" for ten
// minutes, and room for a new origin however many others ask.
#include "bridgefixture.h"
#include "scriptedasker.h"

#include "bridge/consent/originconsent.h"
#include "bridge/consent/originquestion.h"

#include <QCoreApplication>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>

namespace {

// One handshake waiting for the decision.
struct Waiter {
    QObject context;
    std::optional<bool> decision;
};

class Consent : public ::testing::Test {
  protected:
    void SetUp() override { QFile::remove(OriginConsent::settingsFile()); }
    void request(const QString& origin, Waiter& w) {
        consent.request(origin, &w.context, [&w](bool allowed) { w.decision = allowed; });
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
    EXPECT_FALSE(*first.decision);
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
        EXPECT_EQ(again.decision, r.askedAgain ? std::nullopt : std::optional<bool>(false));
    }
    // Another origin is not affected.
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
        EXPECT_EQ(waiters[i]->decision, i < n ? std::nullopt : std::optional<bool>(false)) << i;
    // One that waited goes away: its place is free again.
    waiters[0].reset();
    Waiter late;
    request(kPage, late);
    EXPECT_FALSE(late.decision.has_value());
    asker.answer(kPage, ConsentAnswer::Allow);
    EXPECT_EQ(late.decision, true);
    for (int i = 1; i < n; ++i) EXPECT_EQ(waiters[i]->decision, true) << i;
}

// Many origins asking at once cannot keep a new one from being asked: the oldest question
// nobody waits on any more makes room, and is not taken as an answer. Only when every open
// question still has a handshake waiting is a new origin refused.
TEST_F(Consent, AFloodOfOriginsCannotCrowdOutANewOne) {
    OriginConsent patient{asker, 60000, clock};
    std::vector<std::unique_ptr<Waiter>> flood;
    for (int i = 0; i < OriginConsent::kMaxOpenQuestions; ++i) {
        flood.push_back(std::make_unique<Waiter>());
        patient.request(QStringLiteral("http://127.0.0.%1:8000").arg(i + 2), &flood.back()->context,
                        [](bool) {});
    }
    ASSERT_EQ(patient.openQuestions(), OriginConsent::kMaxOpenQuestions);
    Waiter legit;
    auto ask = [&](Waiter& w) {
        patient.request(kPage, &w.context, [&w](bool allowed) { w.decision = allowed; });
    };
    ask(legit);
    EXPECT_EQ(legit.decision, false) << "refused while every question has a live handshake";
    EXPECT_FALSE(asker.asked.contains(kPage));

    // The flood's handshakes are cut off (the connection cap does that); their questions stay
    // until room is needed.
    flood.clear();
    Waiter retry;
    ask(retry);
    EXPECT_TRUE(asker.asked.contains(kPage));
    EXPECT_EQ(asker.withdrawn, QStringList{QStringLiteral("http://127.0.0.2:8000")});
    asker.answer(kPage, ConsentAnswer::Allow);
    EXPECT_EQ(retry.decision, true);
    // The question taken back was not answered: its origin is asked again, not refused.
    Waiter back;
    patient.request(QStringLiteral("http://127.0.0.2:8000"), &back.context, [](bool) {});
    EXPECT_EQ(asker.asked.count(QStringLiteral("http://127.0.0.2:8000")), 2);
}

// The question window itself: buttons without keys that work only after a second on the
// screen, a window that does not take the focus, and names shown as plain text.
TEST(QuestionWindow, OnlyAnArmedButtonAnswers) {
    QSystemTrayIcon tray;
    OriginQuestion question(tray);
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

    // A new question re-arms "Deny all", which would otherwise answer it unseen.
    question.ask(QStringLiteral("https://b.example"), [&](ConsentAnswer) {});
    QPushButton* denyAll = nullptr;
    for (QPushButton* b : window->findChildren<QPushButton*>())
        if (b->text() == QLatin1String("Deny all")) denyAll = b;
    ASSERT_NE(denyAll, nullptr);
    EXPECT_FALSE(denyAll->isEnabled());

    buttons[1]->click();  // "Always allow" for the first origin
    EXPECT_EQ(answer, ConsentAnswer::AlwaysAllow);
    EXPECT_EQ(question.listed(), QStringList{QStringLiteral("https://b.example")});
}
