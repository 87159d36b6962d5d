#pragma once

#include "flasher/job/errors.h"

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

// Turns every `"address": VALUE,` into `"address": "VALUE",`, VALUE running to the last comma
// of its line, so that hexadecimal addresses survive JSON parsing as text. Line ends of any
// convention are normalised to line feeds first.
QString rewriteFlashList(const QString& text);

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
