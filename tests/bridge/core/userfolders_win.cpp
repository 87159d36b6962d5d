#include "userfolders.h"

#include <QDir>
#include <QSettings>

#include <windows.h>

namespace {

// Where Windows (and Wine) look up the user's folders, Qt's data location being "Local
// AppData": the user's setting, and the plain copy of it that the system keeps beside it.
const wchar_t* const kKeys[] = {
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"};
const wchar_t kLocalAppData[] = L"Local AppData";

QByteArray wideBytes(const QString& s) {
    const std::wstring w = s.toStdWString();
    return QByteArray(reinterpret_cast<const char*>(w.c_str()),
                      int((w.size() + 1) * sizeof(wchar_t)));
}

}  // namespace

DataHome::DataHome(const QString& path) {
    for (int i = 0; i < 2; ++i) {
        Saved& s = saved_[i];
        DWORD type = 0, size = 0;
        s.had = RegGetValueW(HKEY_CURRENT_USER, kKeys[i], kLocalAppData, RRF_RT_ANY | RRF_NOEXPAND,
                             &type, nullptr, &size) == ERROR_SUCCESS;
        if (!s.had) continue;
        s.bytes.resize(int(size));
        RegGetValueW(HKEY_CURRENT_USER, kKeys[i], kLocalAppData, RRF_RT_ANY | RRF_NOEXPAND, &type,
                     s.bytes.data(), &size);
        s.bytes.resize(int(size));
        s.type = type;
        // A run that ended without restoring left a folder of its own there: the profile's own
        // is the Windows default.
        const QString was = QString::fromWCharArray(
            reinterpret_cast<const wchar_t*>(s.bytes.constData()), int(size / sizeof(wchar_t)));
        if (was.startsWith(QDir::toNativeSeparators(QDir::tempPath()), Qt::CaseInsensitive)) {
            s.bytes = wideBytes(QStringLiteral("%USERPROFILE%\\AppData\\Local"));
            s.type = REG_EXPAND_SZ;
        }
    }
    const QByteArray value = wideBytes(QDir::toNativeSeparators(path));
    RegSetKeyValueW(HKEY_CURRENT_USER, kKeys[0], kLocalAppData, REG_SZ, value.constData(),
                    DWORD(value.size()));
}

DataHome::~DataHome() {
    for (int i = 0; i < 2; ++i) {
        const Saved& s = saved_[i];
        if (s.had)
            RegSetKeyValueW(HKEY_CURRENT_USER, kKeys[i], kLocalAppData, DWORD(s.type),
                            s.bytes.constData(), DWORD(s.bytes.size()));
        else
            RegDeleteKeyValueW(HKEY_CURRENT_USER, kKeys[i], kLocalAppData);
    }
}

void clearBridgeSettings() {
    QSettings(QStringLiteral("HKEY_CURRENT_USER\\Software\\Nimbrel\\ZorviCam Bridge"),
              QSettings::NativeFormat)
        .remove(QString());
}
