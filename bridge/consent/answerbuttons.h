#pragma once

#include <QPushButton>
#include <QWidget>

#include <functional>

// The pieces of a question that nothing but a deliberate click can answer.
namespace answerbuttons {

// A top-level window on top of the others that never takes the focus from what the user is
// typing into, ignores every key, and calls `closed` when it is closed.
QWidget* questionWindow(std::function<void()> closed);

// A button that no key can press (no focus, no mnemonic, never the default), named on the
// screen by `name` so that the window system (and a test driving it) can tell it apart.
QPushButton* answerButton(const QString& label, const QString& name, QWidget* parent);

// Keeps `button` inactive for `ms` from now (again when it is armed already), so that a click
// meant for what was under the pointer when it appeared answers nothing.
void arm(QPushButton* button, int ms);

}  // namespace answerbuttons
