/*
 * Answers true without asking the system, so Qt's own check decides.
 */
#include "platform/desktop.h"

bool shell_tray_present() {
    return true;
}
