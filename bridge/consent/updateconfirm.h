#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class Notices;
class QWidget;
class UpdateAsking;

// One question to the user whether a firmware update may go ahead. It lives as long as the
// update waits for it: the update's end (a cancel, the requesting page gone) closes it through
// end(), and its own time-out answers No. The answer comes back through the callback on the GUI
// thread, exactly once and never inside ask(): true for Yes; false for No, for a closed
// question, for no answer within kConfirmWaitMs, and at once when the desktop has no system
// tray (nobody could have been asked). A bridge started to confirm updates by itself (the demo)
// answers a page's question true without asking. An answer given after the question has ended
// does nothing but say so in a notification.
class UpdateQuestion : public QObject {
    Q_OBJECT
  public:
    // A page's question takes neither the focus nor a key and arms its buttons only after
    // kConfirmArmMs on screen; the tray's own question (the user just picked the file) is an
    // ordinary message box.
    enum class Kind { Page, Tray };

    // `asking` says how the question is answered; `notices` shows it and a late answer.
    UpdateQuestion(const UpdateAsking& asking, Notices& notices, const QString& text, Kind kind,
                   std::function<void(bool)> answer, QObject* parent = nullptr);
    ~UpdateQuestion() override;

    // The question as put to the user.
    const QString& text() const { return text_; }
    // True once it was answered or ended.
    bool over() const { return !answer_; }
    // The user's answer: what the buttons call, and what an asker seam calls.
    void answer(bool yes);
    // The update no longer waits: closes the window; a later answer only says it has ended.
    void end();

  private:
    void show();
    void showPage();
    void showTray();

    const UpdateAsking& asking_;
    Notices& notices_;
    QString text_;
    Kind kind_;
    std::function<void(bool)> answer_;
    QPointer<QWidget> window_;
};

// How long a question waits for the user.
constexpr int kConfirmWaitMs = 60000;
// How long its buttons stay inactive after it appears.
constexpr int kConfirmArmMs = 1000;
// The names the window system knows the page question's two buttons by.
inline const QString kConfirmYesName = QStringLiteral("Yes, write the firmware");
inline const QString kConfirmNoName = QStringLiteral("No, leave the board alone");
// What a late answer says.
inline const QString kQuestionEnded =
    QStringLiteral("That firmware update question has ended; the answer changed nothing.");
