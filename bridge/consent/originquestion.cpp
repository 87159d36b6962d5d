#include "originquestion.h"

#include "bridge/consent/answerbuttons.h"
#include "bridge/consent/plaintext.h"
#include "bridge/desktop/trayusable.h"
#include "bridge/hubconstants.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVariant>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>

using answerbuttons::answerButton;

namespace {

// Calls `changed` after any widget it filters has moved or changed its size.
class MoveWatcher : public QObject {
  public:
    MoveWatcher(std::function<void()> changed, QObject* parent)
        : QObject(parent), changed_(std::move(changed)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* e) override {
        if (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show)
            changed_();
        return QObject::eventFilter(watched, e);
    }

  private:
    std::function<void()> changed_;
};

// Where a button last was on the screen.
const char* const kPlace = "zc_place";

}  // namespace

OriginQuestion::OriginQuestion(std::function<void(const QString&)> notify)
    : notify_(std::move(notify)) {}

OriginQuestion::~OriginQuestion() {
    // window_ is a QPointer, so this deletes nothing when the window is already gone.
    delete window_.data();
}

QString OriginQuestion::text(const QString& origin) {
    return QStringLiteral("Allow %1 to use the camera board?").arg(visibleText(origin));
}

bool OriginQuestion::canAsk() const {
    return tray_usable();
}

void OriginQuestion::ensureWindow() {
    if (window_) return;
    QWidget* w = answerbuttons::questionWindow([this] { denyAll(); });
    watcher_ = new MoveWatcher([this] { checkPlaces(); }, w);
    w->setWindowTitle(hubconst::NOTIFY_TITLE);
    w->setWindowIcon(QIcon(hubconst::ICON_PATH));
    auto* layout = new QVBoxLayout(w);
    auto* intro = new QLabel(
        QStringLiteral("Web pages ask to connect to the bridge. Once allowed, a page can watch the "
                       "camera, run programs on the board and change the board's files."),
        w);
    intro->setTextFormat(Qt::PlainText);
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* scroll = new QScrollArea(w);
    scroll->setWidgetResizable(true);
    scroll->setFocusPolicy(Qt::NoFocus);
    auto* list = new QWidget(scroll);
    rows_ = new QVBoxLayout(list);
    rows_->addStretch();
    scroll->setWidget(list);
    layout->addWidget(scroll);
    scroll_ = scroll;
    denyAll_ = answerButton(QStringLiteral("Deny all"), QStringLiteral("Deny all"), w);
    QObject::connect(denyAll_, &QPushButton::clicked, w, [this] { denyAll(); });
    layout->addWidget(denyAll_, 0, Qt::AlignRight);
    window_ = w;
    for (QWidget* part : {w, static_cast<QWidget*>(scroll), scroll->viewport(), list,
                          static_cast<QWidget*>(denyAll_)})
        watch(part);
}

void OriginQuestion::watch(QWidget* widget) {
    widget->installEventFilter(watcher_);
}

void OriginQuestion::checkPlaces() {
    if (!window_) return;
    const QPoint origin = window_->geometry().topLeft();
    auto check = [&](QPushButton* b) {
        const QRect place(origin + b->mapTo(window_, QPoint(0, 0)), b->size());
        if (b->property(kPlace).toRect() == place) return;
        b->setProperty(kPlace, place);
        arm(b);
    };
    for (const Row& row : std::as_const(questions_))
        for (QPushButton* b : row.buttons) check(b);
    if (denyAll_) check(denyAll_);
}

void OriginQuestion::ask(const QString& origin, std::function<void(ConsentAnswer)> answer) {
    if (questions_.contains(origin)) withdraw(origin);
    // One notification for the questions that come while the window is open.
    const bool opening = !window_;
    ensureWindow();
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    // The origin comes from the client: never read as markup.
    auto* label = new QLabel(text(origin), row);
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    h->addWidget(label, 1);
    const QString shown = visibleText(origin);
    QList<QPushButton*> rowButtons;
    const struct {
        QString label;
        ConsentAnswer answer;
    } buttons[] = {{QStringLiteral("Allow"), ConsentAnswer::Allow},
                   {QStringLiteral("Always allow"), ConsentAnswer::AlwaysAllow},
                   {QStringLiteral("Deny"), ConsentAnswer::Deny}};
    for (const auto& b : buttons) {
        QPushButton* button = answerButton(b.label, b.label + QLatin1Char(' ') + shown, row);
        const ConsentAnswer a = b.answer;
        QObject::connect(button, &QPushButton::clicked, row,
                         [this, origin, a] { settle(origin, a); });
        h->addWidget(button);
        arm(button);
        watch(button);
        rowButtons << button;
    }
    watch(row);
    questions_.insert(origin, {row, rowButtons, std::move(answer)});
    order_ << origin;
    rows_->insertWidget(rows_->count() - 1, row);
    // Shown now rather than when control returns to the loop, so that it counts in fit().
    row->show();
    // A new row may sit where the pointer is: "Deny all" waits again too.
    arm(denyAll_);
    fit();
    if (opening && notify_) notify_(text(origin));
    window_->show();
}

void OriginQuestion::fit() {
    // Every question in sight as long as they fit in two thirds of the screen; beyond that the
    // list scrolls.
    rows_->activate();
    const int wanted = rows_->sizeHint().height() + 2 * scroll_->frameWidth();
    const QScreen* screen = window_->screen();
    // With 900 pixels available the limit is 600: rows that need 400 get 400, rows that need 1000
    // get 600 and scroll.
    const int most = screen ? screen->availableGeometry().height() * 2 / 3 : wanted;
    scroll_->setMinimumHeight(std::min(wanted, most));
    // Room for the scroll bar is kept even when it is not shown, so its appearance does not narrow
    // the rows.
    scroll_->setMinimumWidth(rows_->sizeHint().width() + 2 * scroll_->frameWidth() +
                             scroll_->verticalScrollBar()->sizeHint().width());
    window_->layout()->activate();
    window_->resize(window_->layout()->sizeHint().expandedTo(window_->layout()->minimumSize()));
}

void OriginQuestion::arm(QPushButton* button) {
    answerbuttons::arm(button, kArmDelayMs);
}

void OriginQuestion::settle(const QString& origin, ConsentAnswer answer) {
    const auto it = questions_.constFind(origin);
    if (it == questions_.constEnd()) return;
    // Copied out because remove() destroys the stored callback and makes `it` invalid. Calling it
    // last leaves the lists consistent if it asks a new question.
    const auto reply = it->answer;
    remove(origin);
    if (reply) reply(answer);
}

void OriginQuestion::denyAll() {
    // Works on a copy, since each settle() takes its origin out of order_.
    for (const QString& origin : QStringList(order_)) settle(origin, ConsentAnswer::Deny);
}

void OriginQuestion::withdraw(const QString& origin) {
    remove(origin);
}

void OriginQuestion::remove(const QString& origin) {
    const Row row = questions_.take(origin);
    order_.removeAll(origin);
    if (row.widget) {
        // Gone from the screen at once, though deleted later: this may run inside one of its
        // own buttons' signals. The rows below move up and wait again.
        row.widget->hide();
        row.widget->deleteLater();
    }
    if (!questions_.isEmpty() && window_) {
        arm(denyAll_);
        fit();
    }
    if (questions_.isEmpty() && window_) {
        // Deleted later: this may run inside one of the window's own buttons' signals.
        window_->hide();
        window_->deleteLater();
        window_ = nullptr;
        rows_ = nullptr;
        scroll_ = nullptr;
        denyAll_ = nullptr;
        watcher_ = nullptr;
    }
}
