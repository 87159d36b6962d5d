/*
 * Switches Qt to its offscreen platform through the environment when neither an X11 nor a Wayland
 * display is named, and remembers having done so.
 */
#include "headless.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>

namespace {
bool chosen = false;
}  // namespace

bool offscreenForLackOfDisplay() {
    return chosen;
}

void useOffscreenWithoutDisplay() {
    // A variable that is set but empty counts as unset here.
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) return;
    if (!qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        return;
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    chosen = true;
    std::fputs(
        "No display found: running without a window system, so there is no tray icon; "
        "the server runs as usual.\n",
        stderr);
    std::fflush(stderr);
}
