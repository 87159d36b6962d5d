/*
 * Redirects the data folder through a process-wide environment variable, so overlapping DataHome
 * objects must end in reverse order.
 */
#include "userfolders.h"

#include "bridge/consent/originconsent.h"

#include <QFile>

DataHome::DataHome(const QString& path) {
    saved_[0].had = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    saved_[0].bytes = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(path));
}

DataHome::~DataHome() {
    // Unset and empty both read as empty bytes; only `had` tells them apart.
    if (saved_[0].had)
        qputenv("XDG_DATA_HOME", saved_[0].bytes);
    else
        qunsetenv("XDG_DATA_HOME");
}

void clearBridgeSettings() {
    QFile::remove(OriginConsent::settingsFile());
}
