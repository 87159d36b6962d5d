#pragma once

#include "flasher/job/errors.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

class Burnlet;
class MAIXLoader;

// A package that cannot be read: a failing ZIP reader, a missing or malformed flash list, a
// missing member. The message names the cause.
class PackageError : public FlasherError {
  public:
    explicit PackageError(const QString& message) : FlasherError(message) {}
};

// Firmware packages (".kfpkg"): a ZIP archive with a flash list "flash-list.json" whose
// "files" name each image member, its flash address and whether it gets the image header.
namespace kfpkg {

// Writes every image of the package at `path`, in flash-list order, through `loader`. The
// caller has closed its own handle on the file. Members are extracted into a fresh temporary
// folder under `tempRoot` (the system's temporary folder when empty), which is removed on
// every way out. Cancellation is checked before each entry. A package that unpacks to more
// than the flash the stub reported, or an entry whose image does not fit at its address, is
// refused before anything is written.
void flash_kfpkg(Burnlet& job, MAIXLoader& loader, const QString& path,
                 const QString& tempRoot = {});

// Integer with automatic base: optional sign, then 0x/0X, 0o/0O, 0b/0B or decimal; single
// underscores between digits; surrounding blanks ignored; no leading 0 on a non-zero decimal.
// Throws InvalidValueError naming the text.
qint64 parseInteger(const QString& text);

// Parses the flash list as JSON, in any layout and key order. The value of an "address"
// member may be a JSON string or a bare integer literal in any base (0x10000, 0b1_0000,
// 65536); a bare one is read as the text it is written as, so both reach parseInteger.
// Invalid JSON throws PackageError with the reader's reason and its offset in `text`.
QJsonDocument parseFlashList(const QByteArray& text);

// Checks a package without unpacking it and without a chip: it must be a ZIP archive (else
// NotZipError) holding a readable flash list whose entries are complete, name members that
// exist and are not empty, and fit, written in whole frames of `frameSize` bytes, within
// `flashLimit` bytes of flash (else PackageError naming the entry and the reason).
void check_package(const QString& path, quint64 flashLimit, qint64 frameSize);

// The path of member `name` inside `folder`, or an empty text when the name is absolute or
// leads outside the folder.
QString memberPath(const QString& folder, const QString& name);

// Extracts every member of the ZIP archive at `zipPath` into `folder`. Members whose names
// are absolute or climb out of the folder are left out. An archive whose directory gives its
// members more than `limit` bytes in all is refused before anything is extracted, and a member
// is never read past the size its directory entry gives (TooLargeError both). Throws
// NotZipError when the file is not a ZIP archive and PackageError for any other failure of the
// reader.
void extractArchive(const QString& zipPath, const QString& folder, qint64 limit);

// The member name a backup of the flash from `address` gets: "flash-0x00010000.bin".
QString backupMemberName(quint32 address);

// Writes `data`, read from the flash at `address`, as a package at `path` whose one entry puts
// it back there unframed ("sha256Prefix": false): writing the package restores those bytes,
// and verifying against it checks them. The package appears whole or not at all; a failure
// throws PackageError naming the path and the cause.
void write_backup(const QString& path, quint32 address, const QByteArray& data);

// The file is not a ZIP archive at all.
class NotZipError : public PackageError {
  public:
    explicit NotZipError(const QString& message) : PackageError(message) {}
};

// The archive holds, or unpacks to, more than it may.
class TooLargeError : public PackageError {
  public:
    explicit TooLargeError(const QString& message) : PackageError(message) {}
};

}  // namespace kfpkg
