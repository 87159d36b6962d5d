// Only a Windows console shows characters that a program can read back from its screen.
#include "platform/textout.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <gtest/gtest.h>

namespace {

TEST(ConsoleText, ShowsTheCharactersThemselves) {
    // The console the test runs in, or one of its own when it has none.
    const auto openScreen = [] {
        return CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    HANDLE screen = openScreen();
    if (screen == INVALID_HANDLE_VALUE && AllocConsole()) screen = openScreen();
    ASSERT_NE(screen, INVALID_HANDLE_VALUE);
    std::FILE* out = _fdopen(_open_osfhandle(reinterpret_cast<intptr_t>(screen), _O_TEXT), "w");
    ASSERT_NE(out, nullptr);
    // Outside the console's code page (ź, 日) and inside the ANSI one but at another place in
    // the console's (ü).
    const QString texts[] = {QStringLiteral("Sch\u00fcler \u0141\u00f3d\u017a \u65e5\u672c"),
                             QStringLiteral("[INFO] plain ASCII")};
    for (const QString& text : texts) {
        for (const bool utf8 : {false, true}) {
            CONSOLE_SCREEN_BUFFER_INFO before;
            ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &before));
            if (utf8)
                textout::write_utf8(out, text);
            else
                textout::write_local(out, text);
            std::vector<wchar_t> shown(size_t(text.size()) + 8);
            DWORD read = 0;
            ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, shown.data(), DWORD(text.size()),
                                                    before.dwCursorPosition, &read));
            EXPECT_EQ(QString::fromWCharArray(shown.data(), int(read)), text) << utf8;
            textout::write_local(out, QStringLiteral("\n"));
        }
    }
    std::fclose(out);
}

// The bridge is a GUI program, which Windows starts without a console: typed in one, its
// answers to --version and --help still appear there.
TEST(ConsoleText, TheBridgeAnswersInTheConsoleItWasStartedFrom) {
    const HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE) << "the test runs without a console";
    for (const char* option : {"--version", "--help"}) {
        CONSOLE_SCREEN_BUFFER_INFO before;
        ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &before));
        // As a console starts a GUI program: no standard handles, no console of its own (Wine
        // would hand it the console without DETACHED_PROCESS).
        std::wstring command =
            L"\"" +
            (QCoreApplication::applicationDirPath() + QStringLiteral("/zorvicam-bridge.exe"))
                .toStdWString() +
            L"\" " + QString::fromLatin1(option).toStdWString();
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process{};
        ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                                   DETACHED_PROCESS, nullptr, nullptr, &startup, &process))
            << GetLastError();
        ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0);
        DWORD status = 1;
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        EXPECT_EQ(status, 0u);
        const QString expected = QLatin1String(option) == QLatin1String("--version")
                                     ? QStringLiteral("zorvicam-bridge ")
                                     : QStringLiteral("Usage: zorvicam-bridge");
        std::vector<wchar_t> shown(size_t(expected.size()));
        DWORD read = 0;
        // The answer starts at the beginning of the line the cursor was on.
        const COORD at{0, before.dwCursorPosition.Y};
        ASSERT_TRUE(
            ReadConsoleOutputCharacterW(screen, shown.data(), DWORD(shown.size()), at, &read));
        EXPECT_EQ(QString::fromWCharArray(shown.data(), int(read)), expected) << option;
    }
    CloseHandle(screen);
}

// burnlet's messages name files as they are called, in a console too.
TEST(ConsoleText, BurnletNamesFilesReadably) {
    const HANDLE screen =
        CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(screen, INVALID_HANDLE_VALUE) << "the test runs without a console";
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("\u0141\u00f3d\u017a"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString empty = QDir::toNativeSeparators(folder + QStringLiteral("/empty.bin"));
    QFile(empty).open(QIODevice::WriteOnly);
    CONSOLE_SCREEN_BUFFER_INFO before;
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &before));
    QProcess burnlet;
    burnlet.setProcessChannelMode(QProcess::ForwardedChannels);
    burnlet.start(QCoreApplication::applicationDirPath() + QStringLiteral("/burnlet"),
                  {"-n", "-p", "socket://127.0.0.1:1", empty});
    ASSERT_TRUE(burnlet.waitForFinished(60000));
    EXPECT_EQ(burnlet.exitCode(), 2);
    CONSOLE_SCREEN_BUFFER_INFO after;
    ASSERT_TRUE(GetConsoleScreenBufferInfo(screen, &after));
    // Every line written since, as the console shows it.
    QString shown;
    for (SHORT y = before.dwCursorPosition.Y; y <= after.dwCursorPosition.Y; ++y) {
        std::vector<wchar_t> line(size_t(after.dwSize.X));
        DWORD read = 0;
        ASSERT_TRUE(ReadConsoleOutputCharacterW(screen, line.data(), DWORD(line.size()),
                                                COORD{0, y}, &read));
        shown += QString::fromWCharArray(line.data(), int(read));
    }
    EXPECT_TRUE(shown.contains(QStringLiteral("\u0141\u00f3d\u017a"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("the file is empty"))) << shown.toStdString();
    CloseHandle(screen);
}

}  // namespace
