#pragma once

class Notices;
class UpdateControl;

// The tray's "Update board firmware…": a file dialog for .bin and .kfpkg files, then the
// firmware update `updates` of the picked file, which puts its own question naming the file and
// the board's port. Progress and the result show as the tray's tooltip and notifications.
// Returns at once; nothing blocks the GUI thread.
void startTrayFirmwareUpdate(UpdateControl& updates, Notices& notices);
