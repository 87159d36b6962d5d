#pragma once

#include <QByteArray>
#include <QString>

// The user's folders the bridge writes to, pointed at folders of the tests' own: on Linux
// through the XDG variables; on Windows the user's profile is the tests' Wine prefix, and its
// shell folders are pointed elsewhere in the registry.

// Points the user's data folder (where the bridge keeps firmware for updates) at `path` while
// it lives, and back at what it was after.
class DataHome {
  public:
    explicit DataHome(const QString& path);
    ~DataHome();
    DataHome(const DataHome&) = delete;
    DataHome& operator=(const DataHome&) = delete;

  private:
    // What it was: an environment variable (Linux), or two registry values (Windows).
    struct Saved {
        QByteArray bytes;
        unsigned long type = 0;
        bool had = false;
    };
    Saved saved_[2];
};

// Removes the user's bridge settings (the origins "Always allow" saved), so that a test starts
// without any.
void clearBridgeSettings();
