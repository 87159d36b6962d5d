#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// The DTR/RTS sequences a K210 board needs; the loader runs them (MAIXLoader::reset_to_*).
enum class BoardReset { IspDan, IspKd233, IspGoD, BootDan, BootKd233, BootMaixgo, BootGoD };

// How "DEFAULT" finds a board's port.
enum class PortSearch {
    VendorPattern,  // first port, in listing order, of any usual serial-adapter vendor
    FtdiFirst,      // ports of vendor 0403, sorted by name, the first
    FtdiSecond,     // ports of vendor 0403, sorted by name, the second when there are several
};

// One K210 board: how to bring it into ISP mode, the mark shown per entry try, how to
// restart it into its firmware and where to look for its port.
struct BoardProfile {
    QString name;
    BoardReset ispEntry;
    QString mark;
    BoardReset reboot;
    PortSearch portSearch;
};

// Vendor numbers of the serial adapters that K210 boards carry (0403 appears twice on purpose:
// the list is the one users know from the boards' documentation).
inline const QString VID_LIST_FOR_AUTO_LOOKUP =
    QStringLiteral("(1A86)|(0403)|(067B)|(10C4)|(C251)|(0403)");

// The board names the command line accepts, in help order.
const QStringList& boards_choices();

// Maps the aliases "maixduino" and "bit_mic" to "goE"; other names are returned unchanged.
QString canonical_board(const QString& name);

// The profile of one of the six canonical boards (after canonical_board), or nothing.
std::optional<BoardProfile> board_profile(const QString& name);

// One try of board detection when no board was named.
struct DetectionTry {
    QString mark;
    BoardReset ispEntry;
    QString board;  // what is stored as the detected board
    QString info;   // the INFO text logged on success
};

// The four tries of one detection attempt, in order.
const QList<DetectionTry>& detection_tries();
