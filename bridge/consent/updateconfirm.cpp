#include "updateconfirm.h"

#include "bridge/consent/plaintext.h"
#include "bridge/hubconstants.h"
#include "bridge/zorvihub.h"

#include <QMessageBox>
#include <QSystemTrayIcon>
#include <QTimer>

#include <memory>

void askUpdateConfirmation(ZorviHub& hub, const QString& question,
                           std::function<void(bool)> answer) {
    auto once = std::make_shared<std::function<void(bool)>>(std::move(answer));
    auto reply = [once](bool yes) {
        if (!*once) return;
        auto f = std::move(*once);
        *once = nullptr;
        f(yes);
    };
    // The answer always arrives later, never inside the caller's own call.
    if (hub.confirmsUpdatesItself() || !QSystemTrayIcon::isSystemTrayAvailable()) {
        const bool yes = hub.confirmsUpdatesItself();
        QTimer::singleShot(0, [reply, yes] { reply(yes); });
        return;
    }
    // The names in the question (the page's origin, the file's name) come from outside: shown
    // as plain text, with characters that hide or reorder text made visible.
    const QString shown = visibleText(question);
    auto* box = new QMessageBox(QMessageBox::Question, hubconst::NOTIFY_TITLE, shown,
                                QMessageBox::Yes | QMessageBox::No);
    box->setTextFormat(Qt::PlainText);
    box->setObjectName(QStringLiteral("firmwareConfirmation"));
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    QObject::connect(box, &QMessageBox::finished, [reply, box](int) {
        reply(box->clickedButton() == box->button(QMessageBox::Yes));
    });
    auto* timer = new QTimer(box);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, [reply, box] {
        reply(false);
        box->close();
    });
    timer->start(kConfirmWaitMs);
    hub.notify(shown);
    box->show();
    box->raise();
    box->activateWindow();
}
