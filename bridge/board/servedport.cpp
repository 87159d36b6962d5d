/*
 * Picks the port to serve from the command line or the settings, then stands in as both port
 * lister and port factory for it. For a network port the two roles are tied together by one atomic
 * flag: create() wraps the port in an object that sets the flag when an open connection breaks,
 * and ports() clears it and returns one empty list. The flag is shared by pointer, because the
 * port is used on the link's thread while the listing runs on the GUI thread.
 */
#include "servedport.h"

#include "bridge/hubconstants.h"
#include "serial/rfc2217port.h"
#include "serial/socketport.h"

#include <QFileInfo>
#include <QSettings>

namespace servedport {

const QString kSettingsKey = QStringLiteral("serve_port");

// The first --port wins, and the setting is read only when there is none. `error` must be a valid
// pointer and is left untouched on success.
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
            // Skips the option and its equals sign: for "--port=COM3" the option has 6 characters,
            // so the value starts at index 7 and is "COM3".
            value = a.mid(option.size() + 1);
        } else {
            continue;
        }
        // A blank name is an error and does not fall back to the setting.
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

namespace {
// Passes everything to the real port and notes when an open connection is lost (the board
// link opens and uses it on its own thread; the watcher reads the note on the GUI thread).
class LossWatch : public SerialPort {
  public:
    LossWatch(std::unique_ptr<SerialPort> inner, std::shared_ptr<std::atomic<bool>> lost)
        : inner_(std::move(inner)), lost_(std::move(lost)) {}
    QString name() const override { return inner_->name(); }
    void open() override {
        inner_->open();
        // Reached only when the inner open() did not throw, so a failed first attempt is not taken
        // for a lost connection.
        opened_ = true;
    }
    void close() override {
        // Cleared first, so a deliberate close never counts as a loss, even if the inner close()
        // throws.
        opened_ = false;
        inner_->close();
    }
    bool isOpen() const override { return inner_->isOpen(); }
    void setBaudRate(qint32 baud) override {
        watch([&] { inner_->setBaudRate(baud); });
    }
    qint32 baudRate() const override { return inner_->baudRate(); }
    void setDtr(bool asserted) override {
        watch([&] { inner_->setDtr(asserted); });
    }
    void setRts(bool asserted) override {
        watch([&] { inner_->setRts(asserted); });
    }
    bool hasModemLines() const override { return inner_->hasModemLines(); }
    QByteArray read(qint64 maxBytes, double timeout) override {
        QByteArray out;
        watch([&] { out = inner_->read(maxBytes, timeout); });
        return out;
    }
    qint64 bytesWaiting() override {
        qint64 n = 0;
        watch([&] { n = inner_->bytesWaiting(); });
        return n;
    }
    void write(const QByteArray& bytes) override {
        watch([&] { inner_->write(bytes); });
    }
    void discardInput() override {
        watch([&] { inner_->discardInput(); });
    }
    void discardOutput() override {
        watch([&] { inner_->discardOutput(); });
    }

  private:
    // Wraps the calls that can reveal a broken connection. An error that leaves the port open is
    // just passed on; one that finds it closed is noted once, since opened_ stays false until the
    // next open(). The caller gets the exception either way.
    template <typename Fn>
    void watch(Fn&& fn) {
        try {
            fn();
        } catch (const SerialError&) {
            // Opened here and not closed here, yet no longer open: the connection went.
            if (opened_ && !inner_->isOpen()) {
                opened_ = false;
                lost_->store(true);
            }
            throw;
        }
    }

    std::unique_ptr<SerialPort> inner_;
    std::shared_ptr<std::atomic<bool>> lost_;
    bool opened_ = false;
};
}  // namespace

ServedPorts::ServedPorts(PortFactory& factory, PortLister& system, const QString& port)
    : factory_(factory),
      system_(system),
      port_(port),
      network_(SocketPort::isSocketUrl(port) || Rfc2217Port::isRfc2217Url(port)),
      lost_(std::make_shared<std::atomic<bool>>(false)) {}

std::unique_ptr<SerialPort> ServedPorts::create(const QString& name) {
    auto port = factory_.create(name);
    // Device paths need no watching, because ports() can check their presence directly.
    if (!network_ || name != port_) return port;
    return std::make_unique<LossWatch>(std::move(port), lost_);
}

QList<PortInfo> ServedPorts::ports() {
    PortInfo info;
    info.device = port_;
    info.hwid = QStringLiteral("n/a");
    // The watcher connects only ports with this identity, so the served port carries it whatever
    // hardware is behind it.
    info.vid = hubconst::BOARD_VID;
    info.pid = hubconst::BOARD_PID;
    if (network_) {
        // A network port cannot be seen without connecting, and a port server lets one client
        // in at a time: it counts as present except just after its connection was lost.
        if (lost_->exchange(false)) return {};
        info.description = QStringLiteral("board port over the network");
        return {info};
    }
    info.description = QStringLiteral("board port given by name");
    for (const PortInfo& p : system_.ports())
        if (p.device == port_) return {info};
    // Accepts a path that the system's list leaves out, such as a symbolic link to a device; a
    // link whose target is gone counts as absent.
    if (QFileInfo::exists(port_)) return {info};
    return {};
}
