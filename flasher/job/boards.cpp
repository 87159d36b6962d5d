/*
 * Holds the fixed board tables and the lookups over them. A name from the accepted list goes
 * through canonical_board first, which folds the aliases, and then to board_profile, which knows
 * only canonical names. The detection table stores canonical names already, so a detected board
 * can be looked up directly.
 */
#include "flasher/job/boards.h"

#include <QList>

namespace {

// Built on the first call and kept until exit, so the returned reference stays valid. goE enters
// ISP mode as kd233 does but needs its own row, because its reboot sequence and port search
// differ.
const QList<BoardProfile>& profiles() {
    static const QList<BoardProfile> table = {
        {"kd233", BoardReset::IspKd233, "_", BoardReset::BootKd233, PortSearch::VendorPattern},
        {"dan", BoardReset::IspDan, ".", BoardReset::BootDan, PortSearch::VendorPattern},
        {"bit", BoardReset::IspDan, ".", BoardReset::BootDan, PortSearch::VendorPattern},
        {"goE", BoardReset::IspKd233, "*", BoardReset::BootMaixgo, PortSearch::FtdiSecond},
        {"goD", BoardReset::IspGoD, "#", BoardReset::BootGoD, PortSearch::VendorPattern},
        {"trainer", BoardReset::IspDan, ".", BoardReset::BootDan, PortSearch::FtdiFirst},
    };
    return table;
}

}  // namespace

const QStringList& boards_choices() {
    // Each name here needs a row in profiles() or an alias in canonical_board; otherwise an
    // accepted name ends without a profile.
    static const QStringList names = {"kd233", "dan", "bit",       "bit_mic",
                                      "goE",   "goD", "maixduino", "trainer"};
    return names;
}

QString canonical_board(const QString& name) {
    // Both boards carry the goE's two-channel FTDI adapter and its reset wiring.
    if (name == QLatin1String("maixduino") || name == QLatin1String("bit_mic"))
        return QStringLiteral("goE");
    return name;
}

// The match is exact and case-sensitive: "maixduino" gives nothing, while its canonical "goE"
// gives the FtdiSecond row.
std::optional<BoardProfile> board_profile(const QString& name) {
    for (const BoardProfile& p : profiles())
        if (p.name == name) return p;
    return std::nullopt;
}

const QList<DetectionTry>& detection_tries() {
    // goE shares kd233's entry sequence, so detection cannot tell the two apart and never
    // stores goE (nor trainer, which shares dan's).
    static const QList<DetectionTry> tries = {
        {".", BoardReset::IspDan, "dan", "Automatically detected dan/bit/trainer"},
        {"_", BoardReset::IspKd233, "kd233", "Automatically detected goE/kd233"},
        {".", BoardReset::IspGoD, "goD", "Automatically detected goD"},
        {"_", BoardReset::IspKd233, "kd233", "Automatically detected goE/kd233"},
    };
    return tries;
}
