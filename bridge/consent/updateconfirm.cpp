#include "updateconfirm.h"

#include "bridge/consent/answerbuttons.h"
#include "bridge/consent/plaintext.h"
#include "bridge/desktop/trayusable.h"
#include "bridge/hub/notices.h"
#include "bridge/hub/updateasking.h"
#include "bridge/hubconstants.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

UpdateQuestion::UpdateQuestion(const UpdateAsking& asking, Notices& notices, const QString& text,
                               Kind kind, std::function<void(bool)> answer, QObject* parent)
    : QObject(parent),
      asking_(asking),
      notices_(notices),
      text_(text),
      kind_(kind),
      answer_(std::move(answer)) {
    // The answer always arrives later, never inside the caller's own call.
    QTimer::singleShot(0, this, &UpdateQuestion::show);
}

UpdateQuestion::~UpdateQuestion() {
    if (window_) window_->deleteLater();
}

void UpdateQuestion::show() {
    if (over()) return;
    // The user's own pick at the tray is always asked about; a page's request is answered by a
    // bridge that confirms updates itself (the demo).
    if (kind_ == Kind::Page && asking_.confirmsUpdatesItself()) return answer(true);
    if (asking_.updateAsker()) return asking_.updateAsker()(*this);
    if (!tray_usable()) return answer(false);
    kind_ == Kind::Page ? showPage() : showTray();
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    connect(timer, &QTimer::timeout, this, [this] { answer(false); });
    timer->start(kConfirmWaitMs);
}

void UpdateQuestion::answer(bool yes) {
    if (!answer_) {
        // The update went on without this question (cancelled, its page gone, timed out).
        notices_.notify(kQuestionEnded);
        return;
    }
    auto f = std::move(answer_);
    answer_ = nullptr;
    if (window_) window_->close();
    f(yes);
}

void UpdateQuestion::end() {
    answer_ = nullptr;
    if (window_) {
        // Closing calls the window's closed callback, which answers nothing now.
        window_->close();
    }
}

void UpdateQuestion::showPage() {
    // The names in the question (the page's origin, the server, the file's name) come from
    // outside: shown as plain text, with characters that hide or reorder text made visible.
    // Like the origin question, the window takes neither the focus nor a key, and its buttons
    // work only after kConfirmArmMs on screen: a question that pops up while the user types or
    // clicks elsewhere cannot be answered by accident.
    const QString shown = visibleText(text_);
    QPointer<UpdateQuestion> self(this);
    QWidget* box = answerbuttons::questionWindow([self] {
        if (self && !self->over()) self->answer(false);
    });
    window_ = box;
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
    connect(yes, &QPushButton::clicked, this, [this] { answer(true); });
    connect(no, &QPushButton::clicked, this, [this] { answer(false); });
    notices_.notify(shown);
    box->show();
}

void UpdateQuestion::showTray() {
    auto* box = new QMessageBox(QMessageBox::Question, hubconst::NOTIFY_TITLE, text_,
                                QMessageBox::Yes | QMessageBox::No);
    window_ = box;
    box->setObjectName(QStringLiteral("firmwareConfirmation"));
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPointer<UpdateQuestion> self(this);
    connect(box, &QMessageBox::finished, this, [self, box](int) {
        if (!self || self->over()) return;
        self->answer(box->clickedButton() == box->button(QMessageBox::Yes));
    });
    box->show();
    box->raise();
    box->activateWindow();
}
