#include "updateconfirm.h"

#include "bridge/consent/answerbuttons.h"
#include "bridge/consent/plaintext.h"
#include "bridge/desktop/trayusable.h"
#include "bridge/hubconstants.h"
#include "bridge/zorvihub.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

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
    if (hub.confirmsUpdatesItself() || !tray_usable()) {
        const bool yes = hub.confirmsUpdatesItself();
        QTimer::singleShot(0, [reply, yes] { reply(yes); });
        return;
    }
    // The names in the question (the page's origin, the file's name) come from outside: shown
    // as plain text, with characters that hide or reorder text made visible. Like the origin
    // question, the window takes neither the focus nor a key, and its buttons work only after
    // kConfirmArmMs on screen: a question that pops up while the user types or clicks elsewhere
    // cannot be answered by accident.
    const QString shown = visibleText(question);
    QWidget* box = answerbuttons::questionWindow([reply] { reply(false); });
    box->setObjectName(QStringLiteral("firmwareConfirmation"));
    box->setWindowTitle(hubconst::NOTIFY_TITLE);
    box->setWindowIcon(QIcon(hubconst::ICON_PATH));
    box->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(box);
    auto* label = new QLabel(shown, box);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    QPushButton* yes = answerbuttons::answerButton(QStringLiteral("Yes"), kConfirmYesName, box);
    QPushButton* no = answerbuttons::answerButton(QStringLiteral("No"), kConfirmNoName, box);
    buttons->addWidget(yes);
    buttons->addWidget(no);
    layout->addLayout(buttons);
    answerbuttons::arm(yes, kConfirmArmMs);
    answerbuttons::arm(no, kConfirmArmMs);
    QObject::connect(yes, &QPushButton::clicked, box, [reply, box] {
        reply(true);
        box->close();
    });
    QObject::connect(no, &QPushButton::clicked, box, [box] { box->close(); });
    auto* timer = new QTimer(box);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, box, [box] { box->close(); });
    timer->start(kConfirmWaitMs);
    hub.notify(shown);
    box->show();
}
