#include "updateconfirm.h"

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
    auto* box = new QMessageBox(QMessageBox::Question, hubconst::NOTIFY_TITLE, question,
                                QMessageBox::Yes | QMessageBox::No);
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
    hub.notify(question);
    box->show();
    box->raise();
    box->activateWindow();
}
