#pragma once

#include "bridge/consent/originconsent.h"

#include <QHash>
#include <QStringList>

#include <functional>

// Puts the consent question to nobody: the test answers it, or lets it go unanswered.
class ScriptedAsker : public ConsentAsker {
  public:
    bool canAsk() const override { return present; }
    void ask(const QString& origin, std::function<void(ConsentAnswer)> answer) override {
        asked << origin;
        answers[origin] = std::move(answer);
    }
    void withdraw(const QString& origin) override {
        withdrawn << origin;
        answers.remove(origin);
    }
    // Gives the answer `a` to the question pending for `origin`.
    void answer(const QString& origin, ConsentAnswer a) { answers.take(origin)(a); }

    bool present = true;  // whether a user is there to be asked
    QStringList asked, withdrawn;
    QHash<QString, std::function<void(ConsentAnswer)>> answers;
};
