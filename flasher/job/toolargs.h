#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <optional>

// What a job does besides writing a firmware: read, erase or verify the flash, or show the
// board's facts. At most one of them is set; a job with none writes its firmware file.
struct ToolArgs {
    QString read;             // write the flash contents to this file
    QString verify;           // compare the flash with this image or package
    bool readGiven = false;   // --read was given, even with an empty name
    bool verifyGiven = false; // --verify was given, even with an empty name
    bool erase = false;
    bool eraseRegion = false;
    quint32 regionAddress = 0;
    quint32 regionSize = 0;
    bool info = false;
    quint32 address = 0;          // flash address of --read and of an image given to --verify
    bool addressGiven = false;    // --address was given (a package to verify takes none)
    std::optional<quint32> size;  // bytes of --read; none: to the end of the flash
    QStringList morePorts;        // ports given with further -p options, in order

    // True when the job reads the flash into a file, or compares it with one.
    bool reads() const { return readGiven || !read.isEmpty(); }
    bool verifies() const { return verifyGiven || !verify.isEmpty(); }
    // True when the job does one of the above instead of writing.
    bool any() const {
        return reads() || verifies() || erase || eraseRegion || info;
    }
    // The option that asked for it, for messages ("--read", ...); empty when none.
    QString option() const {
        if (reads()) return QStringLiteral("--read");
        if (verifies()) return QStringLiteral("--verify");
        if (erase) return QStringLiteral("--erase");
        if (eraseRegion) return QStringLiteral("--erase-region");
        if (info) return QStringLiteral("--info");
        return {};
    }
};
