/*
 * Builds three tray menu entries and carries out their actions. addTo creates the entries and must
 * run before set_start_at_login or show_start_at_login, which use the login entry without a null
 * check. The check mark is read back from the stored setting after each change and whenever the
 * menu opens, so the setting itself is the only state to keep right.
 */
#include "desktopitems.h"

#include "bridge/desktop/autostart.h"
#include "platform/pathtext.h"
#include "serial/logline.h"
#include "zc_version.h"

#include <QAction>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QMenu>
#include <QMessageBox>
#include <QUrl>

namespace {
const char* const kViewerUrl = "http://localhost:9988/";
}  // namespace

DesktopItems::DesktopItems(QObject* parent) : QObject(parent) {}

DesktopItems::~DesktopItems() {
    // The pointer clears itself when the box is deleted on closing, so this only deletes a box
    // that still exists.
    if (about_) delete about_;
}

void DesktopItems::addTo(QMenu& menu, QAction* before) {
    // The menu is the parent of the three actions and deletes them; this object only points to
    // them.
    _viewer_action = new QAction(QStringLiteral("Open viewer"), &menu);
    connect(_viewer_action, &QAction::triggered, this, [this] { open_viewer(); });

    _login_action = new QAction(QStringLiteral("Start at login"), &menu);
    _login_action->setCheckable(true);
    show_start_at_login();
    connect(_login_action, &QAction::triggered, this,
            [this](bool checked) { set_start_at_login(checked); });
    // The entry may be changed outside the bridge; the mark shows what is there now.
    connect(&menu, &QMenu::aboutToShow, this,
            [this] { show_start_at_login(); });

    _about_action = new QAction(QStringLiteral("About"), &menu);
    connect(_about_action, &QAction::triggered, this, [this] { show_about(); });

    menu.insertActions(before, {_viewer_action, _login_action, _about_action});
    menu.insertSeparator(before);
}

bool DesktopItems::open_viewer() {
    const QUrl url(QString::fromLatin1(kViewerUrl));
    if (QDesktopServices::openUrl(url)) return true;
    logline::write(QStringLiteral("Could not start a browser for ") + url.toString());
    return false;
}

void DesktopItems::set_start_at_login(bool on) {
    // A failure is only logged; the caller learns nothing of it.
    if (!autostart::setEnabled(on, QCoreApplication::applicationFilePath()))
        logline::write(QStringLiteral("Could not change the autostart setting in ") +
                       native_path(autostart::location()));
    // The click has already flipped the mark, so reading the setting again puts it back when
    // storing failed.
    show_start_at_login();
}

void DesktopItems::show_start_at_login() {
    // Started for everyone by the machine: on, and not the user's to change; the user's own
    // setting is left as it is underneath.
    const bool everyone = autostart::isEnabledForEveryone();
    _login_action->setText(everyone ? QStringLiteral("Start at login (set for everyone)")
                                    : QStringLiteral("Start at login"));
    _login_action->setEnabled(!everyone);
    // setChecked does not emit triggered, so refreshing the mark never writes the setting.
    _login_action->setChecked(everyone || autostart::isEnabled());
}

void DesktopItems::show_about() {
    if (!about_) {
        // Not modal: the bridge keeps serving while the box is open.
        about_ = new QMessageBox(
            QMessageBox::Information, QStringLiteral("About Nimbrel Zorvicam Bridge"),
            QStringLiteral("Nimbrel Zorvicam Bridge, version " ZC_VERSION), QMessageBox::Ok);
        about_->setInformativeText(
            QStringLiteral("Connects the ZorviCam camera board to the browser on "
                           "ws://localhost:9988/stream. The flasher burnlet comes with it."));
        // Closing deletes the box and so empties about_; the next choice then builds a new one.
        about_->setAttribute(Qt::WA_DeleteOnClose);
        about_->setModal(false);
    }
    about_->show();
    about_->raise();
    about_->activateWindow();
}
