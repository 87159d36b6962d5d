/*
 * Turns a port name into the back end that serves it, and lists the serial devices Qt finds. The
 * two URL forms are tested first and any other name goes to the Qt serial back end. Network ports
 * can be created by name but do not appear in the listing.
 */
#include "systemports.h"

#include "qtserialport.h"
#include "rfc2217port.h"
#include "socketport.h"

#include <QSerialPortInfo>

QString usbHwid(quint16 vid, quint16 pid, const QString& serial) {
    // Zero-padded to four digits: 0x403 and 0x6001 give 0403:6001. The serial number is added
    // after toUpper() and so keeps its case.
    QString text = QStringLiteral("USB VID:PID=%1:%2")
                       .arg(vid, 4, 16, QLatin1Char('0'))
                       .arg(pid, 4, 16, QLatin1Char('0'))
                       .toUpper();
    if (!serial.isEmpty()) text += QStringLiteral(" SER=") + serial;
    return text;
}

std::unique_ptr<SerialPort> SystemPorts::create(const QString& name) {
    if (SocketPort::isSocketUrl(name)) return std::make_unique<SocketPort>(name, clock_);
    if (Rfc2217Port::isRfc2217Url(name)) return std::make_unique<Rfc2217Port>(name, clock_);
    return std::make_unique<QtSerialPortBackend>(name, clock_);
}

QList<PortInfo> SystemPorts::ports() {
    QList<PortInfo> out;
    for (const QSerialPortInfo& qi : QSerialPortInfo::availablePorts()) {
        PortInfo info;
        // Windows opens ports by their short name (COM5); elsewhere the device path is the name.
        info.device = qi.systemLocation().startsWith(QLatin1String("\\\\.\\")) ? qi.portName()
                                                                                : qi.systemLocation();
        info.description = qi.description();
        // A port that reports just one of the two numbers is listed as "n/a", with both left at 0.
        if (qi.hasVendorIdentifier() && qi.hasProductIdentifier()) {
            info.vid = qi.vendorIdentifier();
            info.pid = qi.productIdentifier();
            info.hwid = usbHwid(info.vid, info.pid, qi.serialNumber());
        } else {
            info.hwid = QStringLiteral("n/a");
        }
        out.append(info);
    }
    return out;
}

SystemPorts& SystemPorts::instance() {
    static SystemPorts ports;
    return ports;
}
