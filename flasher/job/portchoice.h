#pragma once

#include "flasher/job/boards.h"
#include "serial/serialport.h"

#include <QList>
#include <QString>

#include <optional>

// True when a case-insensitive regular-expression search finds `pattern` in the port's device
// name, its description or its hardware-id text.
bool port_matches(const PortInfo& port, const QString& pattern);

// Orders device names with runs of digits compared as numbers: COM9 < COM10, ttyUSB2 < ttyUSB10.
bool port_name_less(const QString& a, const QString& b);

// The port that "DEFAULT" selects for a board whose port search is `search`, or nothing when no
// listed port matches.
std::optional<QString> choose_default_port(const QList<PortInfo>& ports, PortSearch search);
