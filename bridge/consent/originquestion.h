#pragma once

#include "bridge/consent/originconsent.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QWidget>

class QObject;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

// Asks the user through the tray: a notification when the window opens, and one small window
// on top that lists every origin waiting for an answer, "Allow <origin> to use the camera
// board?", each with the buttons "Allow", "Always allow" and "Deny", and "Deny all" below them.
// It never blocks. Questions that come while the window is open add their row without another
// notification. The window is made so that nothing but a deliberate click answers: it does not
// take the focus from what the user is typing into (the notification tells them it is there),
// no key presses a button, and a button works only once it has shown the same question at the
// same place on the screen for kArmDelayMs. Whatever moves a button (a row above it added or
// gone, the window growing, shrinking, scrolling or being moved) makes it wait again, and so
// does "Deny all" whenever the list changes: a click aimed at one question never answers
// another that moved under the pointer. Closing the window denies every origin listed.
class OriginQuestion : public ConsentAsker {
  public:
    // `notify` shows a tray notification; there is someone to ask only while a system tray
    // exists.
    explicit OriginQuestion(std::function<void(const QString&)> notify);
    ~OriginQuestion() override;

    bool canAsk() const override;
    void ask(const QString& origin, std::function<void(ConsentAnswer)> answer) override;
    void withdraw(const QString& origin) override;

    // The question's text for `origin`, with hidden characters of the origin made visible.
    static QString text(const QString& origin);
    // The window while some question is open.
    QWidget* window() const { return window_; }
    // The origins listed now, oldest first.
    QStringList listed() const { return order_; }

    // How long buttons stay inactive after they appear.
    static constexpr int kArmDelayMs = 1000;

  private:
    struct Row {
        QWidget* widget = nullptr;
        QList<QPushButton*> buttons;
        std::function<void(ConsentAnswer)> answer;
    };
    void ensureWindow();
    void settle(const QString& origin, ConsentAnswer answer);
    void denyAll();
    void remove(const QString& origin);
    // Keeps `button` inactive for kArmDelayMs from now (again when it is armed already).
    void arm(QPushButton* button);
    // Sizes the window to show every question, up to a part of the screen.
    void fit();
    // Makes every button whose place on the screen changed since it was last seen wait again.
    void checkPlaces();
    // Has `widget`'s moves and size changes checked.
    void watch(QWidget* widget);

    std::function<void(const QString&)> notify_;
    QObject* watcher_ = nullptr;  // the event filter that sees moves; lives with the window
    QPointer<QWidget> window_;
    QVBoxLayout* rows_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QPushButton* denyAll_ = nullptr;
    QHash<QString, Row> questions_;
    QStringList order_;
};
