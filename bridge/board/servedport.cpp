#include "servedport.h"

#include "bridge/hubconstants.h"
#include "serial/rfc2217port.h"
#include "serial/socketport.h"

#include <QFileInfo>
#include <QSettings>

namespace servedport {

const QString kSettingsKey = QStringLiteral("serve_port");

QString choose(const QStringList& arguments, QString* error) {
    const QString option = QStringLiteral("--port");
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        QString value;
        if (a == option) {
            if (i + 1 >= arguments.size()) {
                *error = QStringLiteral("--port needs a port name");
                return {};
            }
            value = arguments[i + 1];
        } else if (a.startsWith(option + QLatin1Char('='))) {
            value = a.mid(option.size() + 1);
        } else {
            continue;
        }
        if (value.trimmed().isEmpty()) {
            *error = QStringLiteral("--port needs a port name");
            return {};
        }
        return value.trimmed();
    }
    // The same file as the always-allowed origins.
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope,
                             QStringLiteral("Nimbrel"), QStringLiteral("ZorviCam Bridge"));
    return settings.value(kSettingsKey).toString().trimmed();
}

QString tooltip(const QString& port) {
    if (port.isEmpty()) return hubconst::RUNNING_TEXT;
    return hubconst::RUNNING_TEXT + QStringLiteral("\nBoard port: ") + port;
}

}  // namespace servedport

QList<PortInfo> ServedPortLister::ports() {
    PortInfo info;
    info.device = port_;
    info.hwid = QStringLiteral("n/a");
    info.vid = hubconst::BOARD_VID;
    info.pid = hubconst::BOARD_PID;
    if (SocketPort::isSocketUrl(port_) || Rfc2217Port::isRfc2217Url(port_)) {
        // A network port cannot be seen without connecting, and a port server lets one client
        // in at a time: it counts as present, and a lost connection shows in the link's errors.
        info.description = QStringLiteral("board port over the network");
        return {info};
    }
    info.description = QStringLiteral("board port given by name");
    for (const PortInfo& p : system_.ports())
        if (p.device == port_) return {info};
    if (QFileInfo::exists(port_)) return {info};
    return {};
}
