#include "originquestion.h"

#include "bridge/hubconstants.h"

#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>

OriginQuestion::OriginQuestion(QSystemTrayIcon& tray) : tray_(tray) {}

OriginQuestion::~OriginQuestion() {
    for (const QPointer<QMessageBox>& box : boxes_) delete box.data();
}

QString OriginQuestion::text(const QString& origin) {
    return QStringLiteral("Allow %1 to use the camera board?").arg(origin);
}

bool OriginQuestion::canAsk() const {
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void OriginQuestion::ask(const QString& origin, std::function<void(ConsentAnswer)> answer) {
    auto* box = new QMessageBox(QMessageBox::Question, hubconst::NOTIFY_TITLE, text(origin));
    // The origin comes from the client: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(
        QStringLiteral(
            "A web page from %1 wants to connect to the bridge. Once allowed, it can watch the "
            "camera, run programs on the board and change the board's files.")
            .arg(origin));
    box->setWindowIcon(QIcon(hubconst::ICON_PATH));
    // Each button has its key: A, W and D answer without the mouse.
    auto* allow = box->addButton(QStringLiteral("&Allow"), QMessageBox::AcceptRole);
    auto* always = box->addButton(QStringLiteral("Al&ways allow"), QMessageBox::YesRole);
    auto* deny = box->addButton(QStringLiteral("&Deny"), QMessageBox::RejectRole);
    box->setDefaultButton(deny);
    box->setEscapeButton(deny);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowFlag(Qt::WindowStaysOnTopHint);
    // Closing the window without a button counts as "Deny".
    QObject::connect(box, &QMessageBox::finished, box, [box, allow, always, answer, origin, this] {
        boxes_.remove(origin);
        const QAbstractButton* pressed = box->clickedButton();
        answer(pressed == allow    ? ConsentAnswer::Allow
               : pressed == always ? ConsentAnswer::AlwaysAllow
                                   : ConsentAnswer::Deny);
    });
    boxes_.insert(origin, box);
    tray_.showMessage(hubconst::NOTIFY_TITLE, text(origin), QIcon(hubconst::ICON_PATH),
                      hubconst::NOTIFY_MS);
    // open() shows the window without a nested event loop, so the bridge keeps serving.
    box->open();
    box->raise();
    box->activateWindow();
}

void OriginQuestion::withdraw(const QString& origin) {
    if (QPointer<QMessageBox> box = boxes_.take(origin)) {
        // The answer is no longer wanted: close without reporting one.
        box->disconnect();
        box->close();
    }
}
