#pragma once

#include <QString>

// `text` made safe to show as plain text in a question: every character that shows nothing or
// changes the direction of what follows (controls, format characters such as U+202E and the
// zero-width ones, line and paragraph separators, spaces other than the plain blank) is written
// as "\u{XXXX}", so that a name cannot hide or reorder a part of itself. Everything else is
// kept as it is.
QString visibleText(const QString& text);
