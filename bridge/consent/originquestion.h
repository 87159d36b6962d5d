#pragma once

#include "bridge/consent/originconsent.h"

#include <QHash>
#include <QPointer>
#include <QStringList>
#include <QWidget>

class QPushButton;
class QScrollArea;
class QSystemTrayIcon;
class QVBoxLayout;

// Asks the user through the tray: a notification, and one small window on top that lists
// every origin waiting for an answer, "Allow <origin> to use the camera board?", each with the
// buttons "Allow", "Always allow" and "Deny", and "Deny all" below them. It never blocks.
// The window is made so that nothing but a deliberate click answers: it does not take the
// focus from what the user is typing into (the notification tells them it is there), no key
// presses a button, and a question's buttons (and "Deny all") work only once they have been on
// the screen for kArmDelayMs, so a click meant for what was under the pointer answers nothing.
// Closing the window denies every origin listed.
class OriginQuestion : public ConsentAsker {
  public:
    // `tray` shows the notification; there is someone to ask only while a system tray exists.
    explicit OriginQuestion(QSystemTrayIcon& tray);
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

    QSystemTrayIcon& tray_;
    QPointer<QWidget> window_;
    QVBoxLayout* rows_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QPushButton* denyAll_ = nullptr;
    QHash<QString, Row> questions_;
    QStringList order_;
};
