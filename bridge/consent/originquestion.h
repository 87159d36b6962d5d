#pragma once

#include "bridge/consent/originconsent.h"

#include <QHash>
#include <QMessageBox>
#include <QPointer>

class QSystemTrayIcon;

// Asks the user through the tray: a notification, and a small window on top with the question
// "Allow <origin> to use the camera board?" and the buttons "Allow", "Always allow" and "Deny".
// It never blocks: the window is shown and the answer comes back when a button is pressed.
class OriginQuestion : public ConsentAsker {
  public:
    // `tray` shows the notification; there is someone to ask only while a system tray exists.
    explicit OriginQuestion(QSystemTrayIcon& tray);
    ~OriginQuestion() override;

    bool canAsk() const override;
    void ask(const QString& origin, std::function<void(ConsentAnswer)> answer) override;
    void withdraw(const QString& origin) override;

    // The question's window for `origin` while it is open (tests press its buttons).
    QMessageBox* window(const QString& origin) const { return boxes_.value(origin); }
    // The question's text for `origin`.
    static QString text(const QString& origin);

  private:
    QSystemTrayIcon& tray_;
    QHash<QString, QPointer<QMessageBox>> boxes_;
};
