/*
 * Builds a question window and its buttons so that key presses cannot answer, and holds a button
 * disabled for a while after arm(). A key sent straight to a button is ignored there and so passes
 * up to its parent; the question window accepts it and does nothing.
 */
#include "answerbuttons.h"

#include <QCloseEvent>
#include <QKeyEvent>
#include <QTimer>
#include <QWindow>

namespace {

class QuestionWindow : public QWidget {
  public:
    explicit QuestionWindow(std::function<void()> closed)
        : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
          closed_(std::move(closed)) {
        // Shown without taking the focus away from the window the user is typing into.
        setAttribute(Qt::WA_ShowWithoutActivating);
    }

  protected:
    void keyPressEvent(QKeyEvent* e) override { e->accept(); }
    void closeEvent(QCloseEvent* e) override {
        e->accept();
        if (closed_) closed_();
    }

  private:
    std::function<void()> closed_;
};

// A button that takes no key at all, even one sent to it directly.
class AnswerButton : public QPushButton {
  public:
    using QPushButton::QPushButton;

  protected:
    void keyPressEvent(QKeyEvent* e) override { e->ignore(); }
    void keyReleaseEvent(QKeyEvent* e) override { e->ignore(); }
};

}  // namespace

namespace answerbuttons {

QWidget* questionWindow(std::function<void()> closed) {
    return new QuestionWindow(std::move(closed));
}

QPushButton* answerButton(const QString& label, const QString& name, QWidget* parent) {
    auto* b = new AnswerButton(label, parent);
    b->setFocusPolicy(Qt::NoFocus);
    b->setAutoDefault(false);
    b->setDefault(false);
    b->setAttribute(Qt::WA_NativeWindow);
    b->setAccessibleName(name);
    // Forces the native window into existence; until then windowHandle() may be null and there is
    // nothing to title.
    b->winId();
    if (QWindow* w = b->windowHandle()) w->setTitle(name);
    return b;
}

void arm(QPushButton* button, int ms) {
    button->setEnabled(false);
    // Reuses the button's own timer so that arming again restarts the wait: armed for 500 ms and
    // again 300 ms later, the button wakes at 800 ms, not at 500.
    auto* timer = button->findChild<QTimer*>(QString(), Qt::FindDirectChildrenOnly);
    if (!timer) {
        timer = new QTimer(button);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, button, [button] { button->setEnabled(true); });
    }
    timer->start(ms);
}

}  // namespace answerbuttons
