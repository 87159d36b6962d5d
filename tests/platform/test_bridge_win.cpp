// Only a Windows program has a subsystem, an icon and a version resource in its file.
#include "demorun.h"
#include "zc_version.h"

#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <windows.h>

#include <gtest/gtest.h>

namespace {

QString bridgePath() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/zorvicam-bridge.exe");
}

TEST(BridgeProgram, IsAGuiProgram) {
    QFile file(bridgePath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The DOS and NT headers sit at the front of the file, so its first 4096 bytes are enough;
    // each size is checked before the bytes are read as a structure.
    const QByteArray image = file.read(4096);
    ASSERT_GE(image.size(), int(sizeof(IMAGE_DOS_HEADER)));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.constData());
    // e_lfanew is the file offset of the NT headers. The sum is taken in 64 bits so that a huge
    // offset cannot wrap round and pass.
    ASSERT_LE(qint64(dos->e_lfanew) + qint64(sizeof(IMAGE_NT_HEADERS64)), image.size());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.constData() + dos->e_lfanew);
    ASSERT_EQ(nt->Signature, DWORD(IMAGE_NT_SIGNATURE));
    EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

TEST(BridgeProgram, CarriesItsIconAndVersion) {
    const std::wstring path = bridgePath().toStdWString();
    // Mapped as data, the program's resources can be looked up without running any of its code.
    const HMODULE module = LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    EXPECT_NE(FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */),
              nullptr);
    // Loaded without LR_SHARED, the icon belongs to the test, which has to destroy it.
    const HANDLE icon = LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0);
    EXPECT_NE(icon, nullptr);
    if (icon) DestroyIcon(static_cast<HICON>(icon));
    FreeLibrary(module);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
    // VerQueryValueW returns pointers into `info`, so the buffer has to outlive `fixed` and
    // `text`.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    const QStringList parts = QStringLiteral(ZC_VERSION).split(QLatin1Char('.'));
    ASSERT_EQ(parts.size(), 3);
    // Each DWORD packs two 16-bit parts, the higher first: 1.2.3 gives 0x00010002 here and
    // 0x00030000 below, the fourth part being zero.
    EXPECT_EQ(fixed->dwFileVersionMS, (parts[0].toUInt() << 16) | parts[1].toUInt());
    EXPECT_EQ(fixed->dwFileVersionLS, parts[2].toUInt() << 16);
    wchar_t* text = nullptr;
    // The key names one language and code page, so a string table stored under another pair fails
    // here.
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                               reinterpret_cast<void**>(&text), &length));
    EXPECT_EQ(QString::fromWCharArray(text), QStringLiteral(ZC_VERSION));
}

// On Windows' own platform Qt reports a tray even where no taskbar exists to show it (a
// session without Explorer's shell, Wine without a desktop): nobody could answer there either.
TEST(BridgeProgram, WithoutATaskbarAForeignOriginIsRefusedAtOnce) {
    if (FindWindowW(L"Shell_TrayWnd", nullptr)) GTEST_SKIP() << "this desktop has a taskbar";
    QTemporaryDir config;
    QProcess demo;
    QByteArray seen;
    // The empty platform takes QT_QPA_PLATFORM out of the demo's environment, so that Qt picks its
    // own and not an inherited one.
    const quint16 port = startDemo(demo, seen, config.path(), QString());
    ASSERT_NE(port, 0);
    expectRefusedAtOnce(port, demo, seen);
    demo.kill();
    demo.waitForFinished();
}

}  // namespace
