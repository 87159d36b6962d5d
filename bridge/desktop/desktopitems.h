#pragma once

#include <QObject>
#include <QPointer>

class QAction;
class QMenu;
class QMessageBox;

// The tray menu's desktop conveniences: "Open viewer" (the viewer page in the default
// browser), "Start at login" (checkable, the user's autostart setting) and "About" (name and
// version).
class DesktopItems : public QObject {
    Q_OBJECT
  public:
    explicit DesktopItems(QObject* parent = nullptr);
    ~DesktopItems() override;

    // Inserts the three items, then a separator, before `before` in `menu`.
    void addTo(QMenu& menu, QAction* before);

    // Opens http://localhost:9988/ in the default browser; false when no browser could be
    // started.
    bool open_viewer();
    // Writes or removes the autostart setting; the item's check mark follows what is stored.
    void set_start_at_login(bool on);
    // Shows "Start at login" as stored: the user's setting, or on and greyed out while the
    // machine starts the bridge for everyone.
    void show_start_at_login();
    // Shows the About box (one at a time; a second choice raises it).
    void show_about();

    QAction* _viewer_action = nullptr;
    QAction* _login_action = nullptr;
    QAction* _about_action = nullptr;

  private:
    QPointer<QMessageBox> about_;
};
