#pragma once

#include <QString>

#include <functional>

class ZorviHub;

// Asks the user at the tray whether a firmware update may go ahead. The answer comes back
// through `answer` on the GUI thread, exactly once: true for Yes; false for No, for a closed
// question, for no answer within 60 s, and at once when the desktop has no system tray (nobody
// could have been asked). A hub built to confirm updates by itself (the demo) answers true
// without asking. The question is shown as plain text, hidden characters made visible.
void askUpdateConfirmation(ZorviHub& hub, const QString& question,
                           std::function<void(bool)> answer);

// How long a question waits for the user.
constexpr int kConfirmWaitMs = 60000;
// How long its buttons stay inactive after it appears.
constexpr int kConfirmArmMs = 1000;
// The names the window system knows its two buttons by.
inline const QString kConfirmYesName = QStringLiteral("Yes, write the firmware");
inline const QString kConfirmNoName = QStringLiteral("No, leave the board alone");
