#include "platform/desktop.h"

#include <windows.h>

bool shell_tray_present() {
    // The taskbar window holds the notification area; Qt's Windows tray always reports itself
    // available, with or without one.
    return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr;
}
