/*
 * Builds the tray icon with its menu and turns menu choices into calls of the event_ callbacks.
 * Each callback is tested at the moment of the click, so it can be set or replaced after
 * construction, and an unset one does nothing.
 */
#include "systemtrayicon.h"

#include "bridge/desktop/desktopitems.h"
#include "bridge/hubconstants.h"
#include "serial/logline.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

SystemTrayIcon::SystemTrayIcon(const QIcon& icon, QWidget* parent) : QSystemTrayIcon(nullptr) {
    setIcon(icon);
    menu_ = new QMenu(parent);
    _update_action = menu_->addAction(QStringLiteral("Update board firmware\u2026"));
    connect(_update_action, &QAction::triggered, this, [this] {
        if (event_update_click) event_update_click(*this);
    });
    _cancel_update_action = menu_->addAction(QStringLiteral("Cancel firmware update"));
    _cancel_update_action->setVisible(false);
    connect(_cancel_update_action, &QAction::triggered, this, [this] {
        if (event_cancel_update_click) event_cancel_update_click(*this);
    });
    _exit_action = menu_->addAction(QStringLiteral("Exit"));
    connect(_exit_action, &QAction::triggered, this, [this] { on_exit_click(); });
    desktop_items = new DesktopItems(this);
    // "Exit" must exist by now, as it marks the place: the desktop entries land between the
    // firmware entries and "Exit".
    desktop_items->addTo(*menu_, _exit_action);
    // The icon does not take ownership of the menu, hence the delete in the destructor.
    setContextMenu(menu_);
    connect(this, &QSystemTrayIcon::activated, this, &SystemTrayIcon::on_icon_click);
    show();
    setToolTip(hubconst::RUNNING_TEXT);
}

// The menu belongs to the hidden widget when there is one; without a parent it is ours.
SystemTrayIcon::~SystemTrayIcon() {
    if (menu_ && !menu_->parent()) delete menu_;
}

void SystemTrayIcon::on_exit_click() {
    if (event_exit_click) event_exit_click(*this);
}

void SystemTrayIcon::on_icon_click(QSystemTrayIcon::ActivationReason reason) {
    // Other reasons, such as a double click or the context menu, write nothing.
    if (reason == QSystemTrayIcon::Trigger) logline::write(QStringLiteral("Icon Clicked"));
}
