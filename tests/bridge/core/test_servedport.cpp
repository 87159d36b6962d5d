/*
 * Checks how the bridge is tied to one named board port: the choice between command line and
 * setting, the tooltip text, and the ServedPorts wrapper that lists and opens that port.
 * ServedPorts is built over two fakes, a factory whose ports can be made to fail and a system port
 * list the test edits. Ports opened through the wrapper report back to its listing, so a failure
 * on a port changes what the next ports() call returns.
 */
#include "bridge/board/servedport.h"
#include "bridge/hubconstants.h"

#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {
// Stands in for the system's port list; a test may change the list between calls, and the next
// ports() returns the new state.
class ListedPorts : public PortLister {
  public:
    QList<PortInfo> list;
    QList<PortInfo> ports() override { return list; }
};

// A line that works until the test cuts it; then it is closed and every use fails.
class CuttablePort : public SerialPort {
  public:
    // The flag belongs to the factory and is only pointed to, so one change cuts ports already
    // handed out, and the factory must outlive them.
    explicit CuttablePort(QString name, bool* cut) : name_(std::move(name)), cut_(cut) {}
    QString name() const override { return name_; }
    void open() override { open_ = true; }
    void close() override { open_ = false; }
    bool isOpen() const override { return open_ && !*cut_; }
    void setBaudRate(qint32) override {}
    qint32 baudRate() const override { return 115200; }
    void setDtr(bool) override {}
    void setRts(bool) override {}
    bool hasModemLines() const override { return true; }
    QByteArray read(qint64, double) override {
        check();
        return "x";
    }
    qint64 bytesWaiting() override { return 0; }
    void write(const QByteArray&) override { check(); }
    void discardInput() override {}
    void discardOutput() override {}

  private:
    void check() {
        // The cut is tested before the open state, so a cut line reports a closed connection even
        // if it was never opened.
        if (*cut_) throw SerialError(QStringLiteral("port %1: connection closed").arg(name_));
        if (!open_) throw SerialError(QStringLiteral("port %1 is not open").arg(name_));
    }
    QString name_;
    bool* cut_;
    bool open_ = false;
};

class CuttablePorts : public PortFactory {
  public:
    bool cut = false;
    std::unique_ptr<SerialPort> create(const QString& name) override {
        return std::make_unique<CuttablePort>(name, &cut);
    }
};
}  // namespace

TEST(ServedPort, OptionWinsOverTheSettingAndANameIsRequired) {
    QTemporaryDir config;
    ASSERT_TRUE(config.isValid());
    qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    // Points the user's settings at the temporary directory, so the rows neither read nor
    // overwrite real ones. This has to come before the first QSettings object is made.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, config.path());
    const struct {
        const char* label;
        QStringList args;
        QString setting;
        QString port;
        QString error;
    } rows[] = {
        {"nothing: watch", {"bridge"}, {}, {}, {}},
        {"option with a space",
         {"bridge", "--port", "rfc2217://rack:4001"},
         {},
         "rfc2217://rack:4001",
         {}},
        {"option with =",
         {"bridge", "-platform", "offscreen", "--port=/dev/ttyUSB3"},
         {},
         "/dev/ttyUSB3",
         {}},
        {"setting alone", {"bridge"}, "socket://rack:4002", "socket://rack:4002", {}},
        {"option over setting",
         {"bridge", "--port", "/dev/ttyACM0"},
         "socket://rack:4002",
         "/dev/ttyACM0",
         {}},
        {"option without a name",
         {"bridge", "--port"},
         "socket://rack:4002",
         {},
         "--port needs a port name"},
        {"option with an empty name", {"bridge", "--port="}, {}, {}, "--port needs a port name"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        {
            // Format, scope and both names must be those servedport::choose reads, or the rows
            // with a setting would find nothing. The block destroys the object, which writes its
            // changes, before choose runs.
            QSettings s(QSettings::NativeFormat, QSettings::UserScope, "Nimbrel",
                        "ZorviCam Bridge");
            // The rows share one store, so a row without a setting must remove what an earlier row
            // left.
            if (row.setting.isEmpty())
                s.remove(servedport::kSettingsKey);
            else
                s.setValue(servedport::kSettingsKey, row.setting);
        }
        // Starts empty for each row, so rows that expect no error also show that choose leaves it
        // untouched or empty. With "--port" but no name, the stored setting is not used as a
        // fallback.
        QString error;
        EXPECT_EQ(servedport::choose(row.args, &error), row.port);
        EXPECT_EQ(error, row.error);
    }
}

TEST(ServedPort, TooltipNamesThePortOnlyWhenThereIsOne) {
    EXPECT_EQ(servedport::tooltip({}), QString("Nimbrel Zorvicam Bridge is running."));
    EXPECT_EQ(servedport::tooltip("rfc2217://rack:4001"),
              QString("Nimbrel Zorvicam Bridge is running.\nBoard port: rfc2217://rack:4001"));
}

TEST(ServedPort, ListerShowsThePortWithTheBoardsIdentityWhilePresent) {
    QTemporaryDir dir;
    const QString device = dir.filePath("ttyFAKE");
    CuttablePorts factory;
    ListedPorts system;
    PortInfo usbBoard;
    usbBoard.device = "/dev/ttyUSB0";
    usbBoard.vid = hubconst::BOARD_VID;
    usbBoard.pid = hubconst::BOARD_PID;
    // The system lists a real-looking board on another port, so a listing that passed system
    // entries through would show up as a wrong device or count.
    system.list = {usbBoard};
    const struct {
        const char* label;
        QString port;
        bool present;
    } rows[] = {
        {"rfc2217 URL", "rfc2217://rack:4001", true},
        {"socket URL", "socket://rack:4002", true},
        {"device the system lists", "COM7", false},
        {"device path that does not exist", device, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // A network URL is listed without the system knowing it, and carries the board's vendor
        // and product ids so that it is recognised as a board.
        const QList<PortInfo> listed = ServedPorts(factory, system, row.port).ports();
        ASSERT_EQ(listed.size(), row.present ? 1 : 0);
        if (!row.present) continue;
        EXPECT_EQ(listed[0].device, row.port);
        EXPECT_EQ(listed[0].vid, hubconst::BOARD_VID);
        EXPECT_EQ(listed[0].pid, hubconst::BOARD_PID);
    }
    // The board on /dev/ttyUSB0 is not taken when another port is served.
    EXPECT_EQ(ServedPorts(factory, system, "rfc2217://rack:4001").ports().size(), 1);
    // A device path counts while the system lists it or it exists.
    PortInfo com7;
    com7.device = "COM7";
    system.list.append(com7);
    EXPECT_EQ(ServedPorts(factory, system, "COM7").ports().size(), 1);
    // An empty ordinary file is enough: the path now exists although the system list still lacks
    // it.
    QFile f(device);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    EXPECT_EQ(ServedPorts(factory, system, device).ports().size(), 1);
}

TEST(ServedPort, LostNetworkConnectionHidesThePortForOneListing) {
    CuttablePorts factory;
    ListedPorts system;
    const struct {
        const char* label;
        QString port;
        int listedAfterCut;
    } rows[] = {
        {"rfc2217 URL", "rfc2217://rack:4001", 0},
        {"socket URL", "socket://rack:4002", 0},
        // A device that fails is not hidden: the listing shows whether it is there.
        {"device path", "COM7", 1},
    };
    PortInfo com7;
    com7.device = "COM7";
    // COM7 stays in the system list throughout, so the device row remains listed after the cut.
    system.list = {com7};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        factory.cut = false;
        ServedPorts served(factory, system, row.port);
        // The port must come from the wrapper and not from the factory, since the wrapper has to
        // see the failure.
        auto port = served.create(row.port);
        // Failing before the port is open is not a lost connection.
        EXPECT_THROW(port->read(1, 0.1), SerialError);
        EXPECT_EQ(served.ports().size(), 1);
        // From here a failure counts as a lost connection; the failed read before open() left the
        // port listed.
        port->open();
        EXPECT_EQ(port->read(1, 0.1), QByteArray("x"));
        EXPECT_EQ(served.ports().size(), 1);
        factory.cut = true;
        EXPECT_THROW(port->write("y"), SerialError);
        // For a URL, this call uses up the one hidden listing: it returns 0 and the next returns
        // 1. An extra ports() call between the failed write and this line would break the check.
        EXPECT_EQ(served.ports().size(), row.listedAfterCut);
        EXPECT_EQ(served.ports().size(), 1);
    }
}
