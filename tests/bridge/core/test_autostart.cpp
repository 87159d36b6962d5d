// The autostart entry that "Start at login" writes: where it goes, what its Exec line says for
// awkward program paths (Linux), the quoted program in the Run key (Windows); and the tray item
// while the machine starts the bridge for everyone.
#include "bridge/desktop/autostart.h"
#include "bridge/desktop/desktopitems.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#ifndef _WIN32

namespace {

// Returns the whole line including its "Exec=" prefix, or a null string when the file can't be
// opened or has no such line, which then fails the caller's comparison.
QString execLine(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return QString();
    for (const QString& line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("Exec="))) return line;
    return QString();
}

// Points both XDG variables at temporary folders, one standing for the user's configuration and
// one for the system's, so a test neither sees nor changes the real autostart entries. googletest
// builds a new fixture for each test, so each starts with empty folders.
class Autostart : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config.isValid() && system.isValid());
        saved = qgetenv("XDG_CONFIG_HOME");
        savedDirs = qgetenv("XDG_CONFIG_DIRS");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
        qputenv("XDG_CONFIG_DIRS", QFile::encodeName(system.path()));
    }
    void TearDown() override {
        qputenv("XDG_CONFIG_HOME", saved);
        qputenv("XDG_CONFIG_DIRS", savedDirs);
    }
    // A system-wide autostart entry, as a distribution's package or the administrator puts it.
    void startForEveryone(bool on) {
        const QString entry = system.filePath(QStringLiteral("autostart/zorvicam-bridge.desktop"));
        if (!on) {
            QFile::remove(entry);
            return;
        }
        ASSERT_TRUE(QDir().mkpath(QFileInfo(entry).absolutePath()));
        QFile file(entry);
        // Opening for writing creates the file and nothing is written to it: the test for
        // everyone's start relies on the entry being there, not on its content.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }

    QTemporaryDir config, system;
    QByteArray saved, savedDirs;
};

}  // namespace

TEST_F(Autostart, EntryGoesUnderTheUsersConfigFolderAndComesOff) {
    const QString entry = config.filePath(QStringLiteral("autostart/zorvicam-bridge.desktop"));
    // The location is known before any entry exists; asking for it does not depend on autostart
    // being on.
    EXPECT_EQ(autostart::location(), entry);
    EXPECT_FALSE(autostart::isEnabled());
    ASSERT_TRUE(autostart::setEnabled(true, QStringLiteral("/usr/bin/zorvicam-bridge")));
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(autostart::isEnabled());
    // Turning off needs no program path, hence the empty string.
    ASSERT_TRUE(autostart::setEnabled(false, QString()));
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(autostart::isEnabled());
    // Turning off what is off is no failure.
    EXPECT_TRUE(autostart::setEnabled(false, QString()));
}

// Follows two layers of escaping. For /home/a$b/bridge, quoting first gives \$ and the string
// escape then makes it \\$. A single backslash in a path becomes two by quoting and four by the
// string escape. A plain path gets no quotes at all, and a space alone is enough to need them.
TEST_F(Autostart, ExecLineQuotesAwkwardPaths) {
    struct Case {
        const char* program;
        const char* exec;
    };
    // Inside quotes " ` $ \ take a backslash; the string escape then doubles every backslash.
    const Case cases[] = {
        {"/usr/bin/zorvicam-bridge", "Exec=/usr/bin/zorvicam-bridge"},
        {"/opt/my apps/zorvicam-bridge", R"(Exec="/opt/my apps/zorvicam-bridge")"},
        {"/home/a$b/bridge", R"(Exec="/home/a\\$b/bridge")"},
        {"/tmp/say \"hi\"/bridge", R"(Exec="/tmp/say \\"hi\\"/bridge")"},
        {"/tmp/back\\slash/bridge", R"(Exec="/tmp/back\\\\slash/bridge")"},
    };
    const QString validator =
        QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    for (const Case& c : cases) {
        // Each round writes over the entry of the round before, without turning autostart off in
        // between, so this also checks that an existing entry is replaced.
        ASSERT_TRUE(autostart::setEnabled(true, QString::fromUtf8(c.program))) << c.program;
        EXPECT_EQ(execLine(autostart::location()), QString::fromUtf8(c.exec)) << c.program;
        // The validator is an optional extra: where it isn't installed, the comparison of the Exec
        // line above is the whole check.
        if (validator.isEmpty()) continue;
        QProcess check;
        check.start(validator, {autostart::location()});
        ASSERT_TRUE(check.waitForFinished(30000));
        EXPECT_EQ(check.exitCode(), 0)
            << c.program << ": " << check.readAllStandardOutput().toStdString();
    }
}

#else

namespace {

const QString kUserRun =
    QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kMachineRun =
    QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString kValue = QStringLiteral("ZorviCam Bridge");

// Works on the real Run keys of the registry, which outlive the process, so the value has to be
// removed around each test. It offers the same startForEveryone() as the Linux fixture, which lets
// the last test be written once for both systems.
class Autostart : public ::testing::Test {
  protected:
    // Clears what a run that broke off before its own TearDown() may have left behind; otherwise
    // the first isEnabled() checks could see an old value.
    void SetUp() override { TearDown(); }
    void TearDown() override {
        QSettings(kUserRun, QSettings::NativeFormat).remove(kValue);
        QSettings(kMachineRun, QSettings::NativeFormat).remove(kValue);
    }
    // The value the installer writes with AUTOSTART=1.
    void startForEveryone(bool on) {
        QSettings run(kMachineRun, QSettings::NativeFormat);
        if (on)
            run.setValue(kValue, QStringLiteral("\"C:\\Program Files\\Nimbrel\\Zorvicam\\zorvicam-bridge.exe\""));
        else
            run.remove(kValue);
        // Writes the change out now, so that the status checked next covers the actual write and
        // not just the cached value.
        run.sync();
        ASSERT_EQ(run.status(), QSettings::NoError);
    }
};

}  // namespace

TEST_F(Autostart, UsersEntryIsTheQuotedProgramInTheUsersRunKey) {
    EXPECT_EQ(autostart::location(), kUserRun);
    EXPECT_FALSE(autostart::isEnabled());
    // The path goes in with forward slashes, as Qt writes paths, and is expected in the registry
    // with backslashes and inside quotes, because it contains a space.
    ASSERT_TRUE(autostart::setEnabled(
        true, QStringLiteral("C:/Program Files/Nimbrel/Zorvicam/zorvicam-bridge.exe")));
    EXPECT_EQ(QSettings(kUserRun, QSettings::NativeFormat).value(kValue).toString(),
              QStringLiteral("\"C:\\Program Files\\Nimbrel\\Zorvicam\\zorvicam-bridge.exe\""));
    EXPECT_TRUE(autostart::isEnabled());
    // The two questions are separate: an entry in the user's key must not count as a start for
    // everyone.
    EXPECT_FALSE(autostart::isEnabledForEveryone());
    ASSERT_TRUE(autostart::setEnabled(false, QString()));
    EXPECT_FALSE(QSettings(kUserRun, QSettings::NativeFormat).contains(kValue));
    EXPECT_FALSE(autostart::isEnabled());
}

#endif

// A start for everyone (a system-wide autostart entry, the machine's Run key): "Start at
// login" shows it on and greyed out, and leaves the user's own entry alone; without it the
// item is the user's.
TEST_F(Autostart, StartForEveryoneShowsOnAndUnchangeable) {
    QMenu menu;
    DesktopItems items;
    items.addTo(menu, nullptr);
    QAction* login = items._login_action;
    // The starting point: no entry of either kind, so the item is unticked and the user may change
    // it.
    EXPECT_FALSE(autostart::isEnabledForEveryone());
    EXPECT_TRUE(login->isEnabled());
    EXPECT_FALSE(login->isChecked());
    EXPECT_EQ(login->text(), QStringLiteral("Start at login"));

    startForEveryone(true);
    // The menu is never shown here, so the signal is sent by hand; the item is expected to catch
    // up with the system's state at this point.
    emit menu.aboutToShow();
    EXPECT_TRUE(autostart::isEnabledForEveryone());
    // The tick below comes from the entry for everyone alone: the user's own entry is still off,
    // and showing the item as on must not have created it.
    EXPECT_FALSE(autostart::isEnabled());
    EXPECT_FALSE(login->isEnabled());
    EXPECT_TRUE(login->isChecked());
    EXPECT_EQ(login->text(), QStringLiteral("Start at login (set for everyone)"));

    startForEveryone(false);
    // With the entry for everyone gone, the item has to fall back to the user's own setting, which
    // is still off, and become changeable again.
    emit menu.aboutToShow();
    EXPECT_TRUE(login->isEnabled());
    EXPECT_FALSE(login->isChecked());
    // Now that the choice is the user's again, switching it on must both tick the item and write
    // the user's entry. The fixture clears that entry away afterwards.
    items.set_start_at_login(true);
    EXPECT_TRUE(login->isChecked());
    EXPECT_TRUE(autostart::isEnabled());
}
