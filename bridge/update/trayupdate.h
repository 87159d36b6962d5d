#pragma once

class ZorviHub;

// The tray's "Update board firmware…": a file dialog for .bin and .kfpkg files, a question that
// names the file and the board's port, then the hub's firmware update. Progress and the result
// show as the tray's tooltip and notifications. Returns at once; nothing blocks the GUI thread.
void startTrayFirmwareUpdate(ZorviHub& hub);
