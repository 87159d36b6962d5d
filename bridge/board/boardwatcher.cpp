#include "boardwatcher.h"

#include "bridge/board/boardlink.h"
#include "bridge/hub/boardstate.h"
#include "bridge/hub/hubtiming.h"
#include "bridge/hub/notices.h"
#include "bridge/hub/streamclient.h"
#include "bridge/hub/updatecontrol.h"
#include "bridge/hubconstants.h"
#include "bridge/server/statusmessage.h"
#include "serial/logline.h"
#include "serial/portaccess.h"

#include <memory>
#include <optional>

namespace {
#ifdef _WIN32
// A fresh Windows laptop often has no driver for the board's CH340 yet, and then shows no COM
// port for it. (A tray tooltip holds at most 127 characters on Windows.)
const QString kNoAdapterHint =
    QStringLiteral("No board found. Device Manager \u2192 Ports (COM & LPT) \u2192 USB-SERIAL CH340 (COMn)");
#else
// Linux has the CH340's driver built in: a missing board is simply not plugged in.
const QString kNoAdapterHint;
#endif
}  // namespace

const QString& BoardWatcher::no_adapter_hint() {
    return kNoAdapterHint;
}

BoardWatcher::BoardWatcher(Parts parts)
    : board_(parts.board),
      client_(parts.client),
      notices_(parts.notices),
      link_(parts.link),
      lister_(parts.lister),
      updates_(parts.updates),
      timing_(parts.timing) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &BoardWatcher::pass);
}

void BoardWatcher::serial_connector() {
    logline::write(QStringLiteral("[ZorviServer] >SerialConnector< start"));
    running_ = true;
    nextPass(0);
}

void BoardWatcher::cancel() {
    if (!running_) return;
    running_ = false;
    timer_.stop();
    board_.serial_port.reset();
    board_.board_firmware.clear();
    logline::write(QStringLiteral("[ZorviServer] >SerialConnector< end"));
}

void BoardWatcher::nextPass(int ms) {
    if (running_) timer_.start(ms);
}

void BoardWatcher::pass() {
    if (!running_) return;
    const int wait = timing_.watchMs;
    // A firmware update holds the board's port; the board comes back once it is done.
    if (board_.updating_firmware) return nextPass(wait);
    QList<PortInfo> ports;
    try {
        ports = lister_.ports();
    } catch (const std::exception&) {
        nextPass(wait);
        return;
    }
    showAdapterHint(std::any_of(ports.begin(), ports.end(), [](const PortInfo& p) {
        return p.vid == hubconst::BOARD_VID && p.pid == hubconst::BOARD_PID;
    }));
    if (!board_.serial_port && board_.serial_autoconnect) {
        // With several boards present the first one listed is taken; the others stay alone.
        for (const PortInfo& p : ports) {
            if (p.vid == hubconst::BOARD_VID && p.pid == hubconst::BOARD_PID) {
                connect_serial(p.device);
                return;
            }
        }
    } else if (board_.serial_port && board_.serial_autoconnect) {
        const QString current = *board_.serial_port;
        const bool present = std::any_of(ports.begin(), ports.end(),
                                         [&](const PortInfo& p) { return p.device == current; });
        if (!present) {
            logline::write(QStringLiteral("Disconnect Serial Port"));
            disconnect_serial();
            return;
        }
    }
    nextPass(wait);
}

void BoardWatcher::connect_serial(const QString& port) {
    logline::write(QStringLiteral("[ZorviServer] >SerialConnector< selected comport :  ") + port);
    notices_.notify(QStringLiteral("Found ZorviCam on Port : ") + port);
    board_.serial_port = port;
    const int wait = timing_.watchMs;
    // Set on the link's thread before the job's reply is queued to this one.
    auto denied = std::make_shared<bool>(false);
    auto version = std::make_shared<std::optional<ZorviStreamer::Version>>();
    link_.post(
        this,
        [port, denied, version](ZorviStreamer& s) {
            s.start(port);
            *denied = s.open_denied;
            if (s.connected) *version = s.firmware;
            s.exec_script(hubconst::script_test);
        },
        [this, port, wait, denied, version] {
            if (!running_) return;
            if (*denied) tellAccessDenied(port);
            // A firmware update that began while the start ran has taken the port over: the
            // board is not there for the client until the update has ended and a later pass
            // has connected it again.
            if (board_.updating_firmware || board_.serial_port != port) return nextPass(wait);
            board_.board_firmware = *version ? QStringLiteral("%1.%2.%3")
                                                   .arg((*version)->major)
                                                   .arg((*version)->minor)
                                                   .arg((*version)->patch)
                                             : QString();
            try {
                client_.send_status(statusmsg::serialPort(port));
            } catch (const std::exception&) {
            }
            // An update waiting for this start ends now, after the client heard of the board.
            updates_.boardStarted(port, *version);
            nextPass(wait);
        },
        [this, port, wait, denied](const QString&) {
            if (running_ && *denied) tellAccessDenied(port);
            if (running_) updates_.boardStarted(port, std::nullopt);
            nextPass(wait);
        });
}

void BoardWatcher::showAdapterHint(bool adapterPresent) {
    if (kNoAdapterHint.isEmpty()) return;
    const QString plain = notices_.running_tooltip();
    const QString hinted = plain + QLatin1Char('\n') + kNoAdapterHint;
    // Only the watcher's own two texts are replaced: another tooltip (a firmware update's
    // progress) stays until its owner puts the running text back.
    const QString now = notices_.toolTip();
    if (now != plain && now != hinted) return;
    const QString wanted = adapterPresent ? plain : hinted;
    if (now != wanted) notices_.setToolTip(wanted);
}

void BoardWatcher::tellAccessDenied(const QString& port) {
    QString text = QStringLiteral("Cannot open %1: permission denied.").arg(port);
    const QString hint = portAccessHint();
    if (!hint.isEmpty()) text += QStringLiteral(" To fix it, ") + hint + QLatin1Char('.');
    notices_.notify(text);
}

void BoardWatcher::disconnect_serial() {
    logline::write(QStringLiteral("[ZorviServer] >SerialConnector< disconnect"));
    board_.serial_port.reset();
    board_.board_firmware.clear();
    notices_.notify(QStringLiteral("ZorviCam Disconnected"));
    const int wait = timing_.watchMs;
    link_.post(
        this, [](ZorviStreamer& s) { s.stop(); },
        [this, wait] {
            if (!running_) return;
            try {
                client_.send_status(statusmsg::serialGone());
            } catch (const std::exception&) {
            }
            nextPass(wait);
        },
        [this, wait](const QString&) { nextPass(wait); });
}
