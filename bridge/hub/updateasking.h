#pragma once

#include <QString>

#include <functional>

class UpdateQuestion;

// How the questions about firmware updates are answered: the choices the bridge was started
// with, read by the update and by its question.
class UpdateAsking {
  public:
    virtual ~UpdateAsking() = default;
    // True when a page's update question is answered Yes without asking (the demo).
    virtual bool confirmsUpdatesItself() const = 0;
    // How to allow updates when there is no system tray to ask at.
    virtual const QString& unconfirmedHint() const = 0;
    // Who is asked in place of a window; empty for the window. It answers through
    // UpdateQuestion::answer().
    virtual const std::function<void(UpdateQuestion&)>& updateAsker() const = 0;
};
