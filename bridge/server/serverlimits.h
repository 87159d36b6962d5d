#pragma once

#include <QtGlobal>

// Bounds of the bridge's endpoint taken as a whole, over all its connections together.
namespace serverlimits {

// WebSocket connections the endpoint holds at once: those that passed the Host and Origin
// checks. Together with MAX_WAITING well below the usual descriptor limits (256 on some
// systems, 1,024 on most), so that a flood cannot starve the bridge of descriptors.
constexpr int MAX_CONNECTIONS = 32;

// Connections that have not passed those checks yet, held at once: requests still being read,
// handshakes waiting for the user's answer, answers on their way out. They make room only
// among themselves, so that no page the user has not allowed can cost an admitted connection
// its place.
constexpr int MAX_WAITING = 16;

// Bytes of received messages waiting for their turn, over all connections together: as much
// as one connection may hold (MAX_QUEUED_BYTES), so one client's largest file still fits while
// many connections cannot each fill their own bound.
constexpr qint64 MAX_TOTAL_QUEUED_BYTES = 32 * 1024 * 1024;

// Bytes a connection may have arrived of a message not yet whole without its turn: a frame
// larger than this waits (its client's sending held back by TCP) until no other connection is
// receiving such a frame and the shared budget has room for all of it (the largest message, for
// a frame of a message in several frames). So at most one message over this size is being
// received at a time, and its whole length counts against MAX_TOTAL_QUEUED_BYTES with the
// waiting messages from the moment it has the turn. (Qt's clients send a message in frames of
// 512 KiB, which never wait.)
constexpr qint64 MAX_SMALL_RECEIVE = 1024 * 1024;

// How long the connection whose turn it is may take to receive its large message before it
// is closed and the turn passes on. Qt gives up on a frame that gets no further for 5 s, so
// a connection waiting its turn behind one slow client still gets it.
constexpr int LARGE_RECEIVE_MS = 3000;

// How long the listener rests after the system refused to hand over a new connection (no
// descriptor left), before it tries again.
constexpr int ACCEPT_PAUSE_MS = 1000;

// The next mark of a connection's activity: later activity gets a higher mark, so connections
// can be ordered by how long they have been idle without reading a clock.
inline qint64 nextActivity() {
    static qint64 mark = 0;
    return ++mark;
}

}  // namespace serverlimits
