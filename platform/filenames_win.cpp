/*
 * Applies the Windows naming rules to names about to be stored.
 */
#include "filenames.h"

QString storable_file_name(const QString& name) {
    return windows_file_name(name);
}
