#include "trayupdate.h"

#include "bridge/hub/notices.h"
#include "bridge/hub/updatecontrol.h"

#include <QFileDialog>
#include <QPointer>

void startTrayFirmwareUpdate(UpdateControl& updates, Notices& notices) {
    if (updates.busy()) {
        notices.notify(QStringLiteral("A firmware update is already running."));
        return;
    }
    // One dialog at a time: a second click brings the open one forward.
    static QPointer<QFileDialog> open;
    if (open) {
        open->raise();
        open->activateWindow();
        return;
    }
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("Update board firmware"), QString(),
                                   QStringLiteral("Firmware (*.bin *.kfpkg)"));
    open = dialog;
    dialog->setObjectName(QStringLiteral("firmwareFileDialog"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's own dialog behaves the same on every desktop, with or without a platform theme.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QFileDialog::fileSelected, [&updates, &notices](const QString& path) {
        const QString port = updates.boardPort();
        if (port.isEmpty()) {
            notices.notify(QStringLiteral("No ZorviCam board is plugged in."));
            return;
        }
        // The update's own question: one at a time, whoever asked.
        updates.updateFromTray(path, port);
    });
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}
