#pragma once

#include <QString>

// Fixed values of the bridge. It reads no configuration: host, port, rates and times are these.
namespace hubconst {

// Sent to the board right after each connect: sets the camera to RGB565 QVGA and keeps taking
// pictures, which is what fills the frame buffer the relay reads.
inline const QString script_test = QStringLiteral(
    "\n"
    "import sensor, image, time, lcd\n"
    "lcd.init(type=2)\n"
    "sensor.reset()\n"
    "sensor.set_pixformat(sensor.RGB565)\n"
    "sensor.set_framesize(sensor.QVGA)\n"
    "sensor.skip_frames(time = 2000)\n"
    "while(True):\n"
    "    img = sensor.snapshot()\n"
    "    lcd.display(img)\n");

// Frame rate of the relay: it waits 1/FPS seconds after each frame sent.
constexpr double FPS = 15.0;

// Folder, relative to the working directory, for the hub's flash() download. Firmware updates
// keep their files in the user's data folder instead (FirmwareUpdate::folder()).
inline const QString FIRMWARE_FOLDER = QStringLiteral("firmware");

// The board's USB identity (the CH340 converter on it).
constexpr quint16 BOARD_VID = 0x1A86;
constexpr quint16 BOARD_PID = 0x7523;

// Default WebSocket port on localhost.
constexpr quint16 WS_PORT = 9988;

// Largest incoming WebSocket message: a 16 MiB file in Base64 (about 22.4 MB) plus its JSON.
constexpr qint64 MAX_INCOMING_MESSAGE = 24 * 1024 * 1024;

// Most a client may have waiting in the bridge: messages received while an earlier command
// still runs on the board (each counted with a small overhead). A connection that sends more
// ahead is closed.
constexpr qint64 MAX_QUEUED_BYTES = 32 * 1024 * 1024;

// Most a connection may have handed to it and not yet taken: status messages, pongs and
// frames alike. A client that does not read is closed rather than buffered for.
constexpr qint64 MAX_UNSENT_BYTES = 4 * 1024 * 1024;

// Title and display time of every tray notification.
inline const QString NOTIFY_TITLE = QStringLiteral("NimBrel");
constexpr int NOTIFY_MS = 3000;
inline const QString RUNNING_TEXT = QStringLiteral("Nimbrel Zorvicam Bridge is running.");
inline const QString ICON_PATH = QStringLiteral(":/icons/zorvi.png");

}  // namespace hubconst
