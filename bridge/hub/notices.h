#pragma once

#include <QString>

// What the tasks tell the user at the tray: notifications, the icon's tooltip, and whether the
// menu offers to cancel a firmware update. GUI thread only.
class Notices {
  public:
    virtual ~Notices() = default;
    // Shows a notification titled "NimBrel" for 3000 ms.
    virtual void notify(const QString& message) = 0;
    // The tooltip while nothing else is going on.
    virtual QString running_tooltip() const = 0;
    // The tooltip shown now; empty while there is no icon.
    virtual QString toolTip() const = 0;
    // Replaces the tooltip.
    virtual void setToolTip(const QString& text) = 0;
    // Shows or hides the menu's "Cancel firmware update".
    virtual void showCancelUpdate(bool shown) = 0;
};
