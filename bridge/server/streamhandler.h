#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>

class FrameTap;
class QAbstractSocket;
class QJsonObject;
class QJsonValue;
class QTimer;
class QWebSocket;
class BoardLink;
class UpdateControl;
struct BoardState;
struct StreamClient;

// Handles one WebSocket connection (the bridge's ws_handler): on "/stream" it becomes the current
// stream client, is sent the board's current serial/status at once, and carries out the client's
// commands one message at a time; any other path is closed at once and leaves the current stream
// client as it is. A command's board work runs on the link's thread; messages that arrive meanwhile
// wait their turn, so commands keep their order without blocking the GUI thread, and a client that
// sends more than MAX_QUEUED_BYTES ahead is closed, as is the connection holding the most when all
// connections together hold more than MAX_TOTAL_QUEUED_BYTES, bytes of messages still being
// received included. Only one connection at a time receives a message over MAX_SMALL_RECEIVE;
// the others' clients are held back until their turn. A message in one frame of that size is
// taken from the socket a piece at a time (FrameTap) and read on a worker thread, so that the
// GUI thread stays free for the others. When the client goes, what still
// waits is dropped: the board job already running finishes, the ones behind it do not start. Any
// error ends the handling: the error line, the clean-up ("disconnected"), then the close. The
// handler and its socket are deleted once both the handling and the connection have ended,
// whichever ends first.
class StreamHandler : public QObject {
    Q_OBJECT
  public:
    // What a handler uses: the board's state (its port for the greeting, the camera flag the
    // commands set), the current stream client it becomes and clears, the board link its
    // commands' board work runs on, and the firmware update its update commands go to.
    struct Parts {
        BoardState& board;
        StreamClient& client;
        BoardLink& link;
        UpdateControl& updates;
    };
    // Becomes a child of `socket` and starts handling it.
    StreamHandler(Parts parts, QWebSocket* socket, const QString& path);
    ~StreamHandler() override;

    // Qt answers WebSocket pings itself, straight into `transport` (the connection's TCP
    // socket): what piles up there unread is looked at whenever the client sends something.
    // What the client sends is held back there too, beyond MAX_SMALL_RECEIVE while it is not
    // this connection's turn to receive a large message.
    void watchTransport(QAbstractSocket* transport);
    // Ends the handling as the server closes (exit): clean-up, then the connection is closed.
    void closeFromServer();
    // True once the clean-up has run.
    bool finished() const { return finished_; }
    // Bytes of received messages waiting for their turn.
    qint64 queuedBytes() const { return queued_; }
    // Handlers that exist now, in the whole process (they go with their sockets).
    static int live();
    // Those handlers.
    static QList<StreamHandler*> existing();
    // Bytes of received messages waiting in all handlers together, with those of messages still
    // being received.
    static qint64 totalQueued();
    // Bytes of the message this connection is receiving (arrived, not yet whole).
    qint64 receivingBytes() const { return receiving_; }
    // True while this connection has the turn to receive a message over MAX_SMALL_RECEIVE.
    bool receivesLarge() const;
    // True while this connection waits for that turn, its client held back.
    bool waitsForLarge() const;
    // True until the connection has ended (also while a closing handshake still runs).
    bool holdsConnection() const;
    // True while this connection is the current stream client.
    bool isCurrent() const;
    // The mark of the last message received (or of the start); lower is idle longer.
    qint64 lastActivity() const { return activity_; }
    // Cuts the connection off at once to make room for a new one (`cap` connections are open).
    void evict(int cap);

  private:
    void onMessage(const QByteArray& utf8);
    // Looks at the transport once Qt has taken what it could: how much is arriving, and
    // whether a large frame waits for its turn.
    void transportRead();
    void setReceiving(qint64 bytes);
    // What this connection is receiving now: in the socket, in a message Qt holds frame by
    // frame, and in a large frame the tap takes.
    qint64 receivingNow() const;
    // The tap asks to receive a large frame of `length` bytes; true when it may now.
    bool mayReceiveLarge(qint64 length);
    // Gives `h` the turn and starts its deadline.
    static void grantLarge(StreamHandler* h);
    // Bytes of a message being read on a worker thread.
    void setParsing(qint64 bytes);
    // Gives the turn to receive a large message to the connection that waited longest for it.
    static void passLargeTurn();
    void endLargeTurn();
    // Carries out a message already parsed.
    bool carryOut(const QJsonValue& msg, const QString& rendered, qint64 size);
    void onDisconnected();
    void pump();
    // Carries out one message; returns false when it left board work running.
    bool handle(const QByteArray& utf8);
    void command(const QString& cmd, const QJsonObject& obj);
    // "update_firmware": hands the command to the firmware update; its messages come
    // back to this connection.
    void updateFirmware(const QJsonObject& obj);
    void boardJobDone();
    void checkUnsent();
    void fail(const QString& why, bool abort = false);
    void finish();
    void release();
    void account(qint64 delta);
    // Closes the connections holding the most until all together fit the shared budget.
    static void enforceBudget();

    BoardState& board_;
    StreamClient& client_;
    BoardLink& link_;
    UpdateControl& updates_;
    QWebSocket* socket_;
    QQueue<QByteArray> inbox_;
    qint64 queued_ = 0;
    bool busy_ = false;
    bool finished_ = false;
    bool gone_ = false;
    bool closing_ = false;  // the bridge closed the connection itself
    qint64 activity_;
    QPointer<QAbstractSocket> transport_;  // the connection's TCP socket, owned by Qt
    qint64 receiving_ = 0;
    qint64 parsing_ = 0;
    qint64 partial_ = 0;               // frames received of a message not yet whole
    QTimer* largeDeadline_ = nullptr;  // while this connection has the turn
    FrameTap* tap_ = nullptr;
};
