#pragma once

#include <QString>

#include <memory>

class QTcpSocket;

// What the TCP back ends (socket:// and rfc2217://) share.
namespace tcpline {

// Connects to the HOST:PORT of `name` (a URL of the scheme `scheme`, such as "socket") within
// five seconds, with small writes sent at once. Throws SerialError "could not open port NAME:
// expected SCHEME://HOST:PORT" for a malformed name and "could not open port NAME: REASON"
// when the connection fails.
std::unique_ptr<QTcpSocket> connect(const QString& name, const QString& scheme);

// Whole milliseconds, rounded up, for a socket wait of `seconds` (never negative).
int toMs(double seconds);

}  // namespace tcpline
