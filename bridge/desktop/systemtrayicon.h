#pragma once

#include <QSystemTrayIcon>

#include <functional>

class DesktopItems;
class QAction;
class QMenu;
class QWidget;

// The bridge's icon in the notification area: a context menu ("Open viewer", "Start at login",
// "About", "Exit"), a tooltip, and notifications.
class SystemTrayIcon : public QSystemTrayIcon {
    Q_OBJECT
  public:
    // Shows `icon` with its "Exit" menu; `parent` becomes the menu's parent (may be null). The
    // tooltip reads "Nimbrel Zorvicam Bridge is running.".
    SystemTrayIcon(const QIcon& icon, QWidget* parent);
    ~SystemTrayIcon() override;

    // Called with this icon when the user chooses "Exit"; unset after construction.
    std::function<void(SystemTrayIcon&)> event_exit_click;
    // The "Exit" entry of the context menu.
    QAction* _exit_action = nullptr;
    // Called with this icon when the user chooses "Update board firmware…"; unset after
    // construction.
    std::function<void(SystemTrayIcon&)> event_update_click;
    // The "Update board firmware…" entry, above "Exit".
    QAction* _update_action = nullptr;
    // Called with this icon when the user chooses "Cancel firmware update"; unset after
    // construction.
    std::function<void(SystemTrayIcon&)> event_cancel_update_click;
    // "Cancel firmware update", below "Update board firmware…"; shown only while an update runs.
    QAction* _cancel_update_action = nullptr;
    // "Open viewer", "Start at login" and "About", above "Exit".
    DesktopItems* desktop_items = nullptr;

    // Handler of the menu item: calls event_exit_click when it is set.
    void on_exit_click();
    // Handler of activation: a plain click writes the line "Icon Clicked".
    void on_icon_click(QSystemTrayIcon::ActivationReason reason);

  private:
    QMenu* menu_ = nullptr;
};
