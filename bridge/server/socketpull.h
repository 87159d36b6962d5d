#pragma once

class QAbstractSocket;

// Takes in what the system holds for `socket` beyond what its readyRead announced, up to its
// read buffer's bound. Wine's sockets announce data once per arrival: what stays behind after
// a read that the read buffer's bound cut short (the endpoint holds large frames back that
// way) is never announced again, and a large message would wait for ever. Elsewhere the system
// announces it again, and this does nothing.
#ifdef _WIN32
void pull_unsignalled_bytes(QAbstractSocket& socket);
#else
inline void pull_unsignalled_bytes(QAbstractSocket&) {}
#endif
