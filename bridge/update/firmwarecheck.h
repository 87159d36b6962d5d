#pragma once

#include <QString>

// What the bridge learns about a firmware file from the flasher before the board is asked for,
// and how the flasher's texts are put to a page.
namespace firmwarecheck {

// Why the file at `path` cannot be written to the board, as the flasher's own checks before a
// job find it (empty, a web page, larger than the flash, a .kfpkg that is no ZIP archive or
// whose list is bad), said of `name`; empty when the job may go ahead.
QString refusal(const QString& path, const QString& name);

// A flasher text made fit for a page, a notification or the tooltip: its colour codes and
// "[ERROR]"-style tags removed, `path` and any other path on this computer replaced by the
// file's `name` (or the path's last part), blanks collapsed.
QString forPage(const QString& text, const QString& path, const QString& name);

}  // namespace firmwarecheck
