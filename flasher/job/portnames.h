#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Port names as the user typed them, checked before any port is opened.

// What is wrong with a network port name (socket://HOST:PORT or rfc2217://HOST:PORT): no host,
// no port, a port outside 1 to 65535; the text says what was expected. Nothing for a good
// network name or any other port name.
std::optional<QString> network_port_problem(const QString& name);

// The first two of `ports` that name the same board: one device reached through a link, or
// one host and port written in two ways (a name and its address, socket:// and rfc2217://).
// Nothing when every port is a board of its own.
std::optional<std::pair<QString, QString>> same_board_twice(const QStringList& ports);
