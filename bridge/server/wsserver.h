#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class OriginConsent;
class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;
class ServerHost;
class StreamHandler;
struct HttpRequestHead;

// The bridge's endpoint on every loopback address that "localhost" names (127.0.0.1 and, where
// the machine has it, ::1), never on an outside interface. It reads each request's head itself
// before anything else of the connection runs:
// - a Host other than localhost, 127.0.0.1 or [::1] on the bridge's port gets 403;
// - a plain GET of "/" gets the viewer page, any other path 404;
// - a WebSocket handshake passes when it has no Origin, comes from the bridge's own page, or
//   from an origin the user allowed; a refused one gets 403 and a log line. Passed handshakes
//   go on to the WebSocket server, and each connection to the host's ws_handler with its
//   request target exactly as sent.
// Every answer it writes itself forbids framing and content sniffing; the page gets a content
// policy that lets through its own scripts and its WebSocket only.
// Connections that have not passed those checks (requests being read, handshakes waiting for
// the user's answer, answers on their way out) are at most MAX_WAITING at once and make room
// only among themselves: an answer on its way out first, then the request still being read
// that came first, then the handshake waiting the longest. Admitted WebSocket connections are
// at most MAX_CONNECTIONS (see setMaxConnections) and make room only among themselves: the one
// idle the longest (no message received for the longest time), never the current stream
// client; only when there is none to close is the newcomer refused with 503. So no page the
// user has not allowed can cost an admitted connection its place. When the system has no
// descriptor left for a new connection, or its last one has just been taken, the listener rests
// for a second at a time and logs that once, instead of retrying at once.
class WsServer : public QObject {
    Q_OBJECT
  public:
    // Asks the host's origin consent about web pages' origins and hands admitted connections
    // to its ws_handler.
    explicit WsServer(ServerHost& hub, QObject* parent = nullptr);
    ~WsServer() override;

    // Listens on `port` (0 picks a free one); false with errorString() when the port is taken
    // or cannot be used.
    bool listen(quint16 port);
    QString errorString() const { return error_; }
    // The port listened on.
    quint16 port() const;
    // Stops listening and closes every open connection; each handler runs its clean-up.
    void close();
    // How long a client may take to send its request head (10 s unless changed).
    void setHeadTimeoutMs(int ms) { headTimeoutMs_ = ms; }
    // Requests whose head is being read, answered or waiting for the user's consent.
    int pendingRequests() const { return int(pending_.size()); }
    // TCP connections accepted by this server whose socket still exists, WebSocket
    // connections' included.
    int liveTransports();
    // Connections held now: sockets accepted and not yet closed.
    int openConnections();
    // Most admitted WebSocket connections held at once (MAX_CONNECTIONS unless changed).
    void setMaxConnections(int n) { maxConnections_ = n; }
    // Most connections held at once that have not passed the checks (MAX_WAITING unless
    // changed).
    void setMaxWaiting(int n) { maxWaiting_ = n; }
    // Connections held now that have not passed the checks yet.
    int waitingConnections() const;
    // The Content-Security-Policy sent with the viewer page.
    QByteArray pagePolicy() const { return pagePolicy_; }

  private:
    void incoming(QTcpServer* server);
    void readHead(QTcpSocket* socket);
    void route(QTcpSocket* socket, const HttpRequestHead& head);
    void checkOrigin(QTcpSocket* socket, const HttpRequestHead& head);
    void upgrade(QTcpSocket* socket, const QByteArray& target);
    // Logs a refused origin, at most once per origin in kRefusalLogGapSeconds of the host's clock.
    void logRefusedOrigin(const QString& name);
    // Logs an origin turned away because too many ask at once: one line a minute for all.
    void logCrowdedOrigin(const QString& name);
    void respond(QTcpSocket* socket, int status, const QByteArray& contentType,
                 const QByteArray& body, bool withBody = true, const QByteArray& policy = {});
    void drop(QTcpSocket* socket);
    void accept();
    // How far a request has come; lower goes first when room is made.
    enum class Stage { Answered = 0, Reading = 1, Asking = 2 };
    // Closes one connection that has not passed the checks; false when there is none.
    bool makeRoomWaiting();
    // Closes the admitted connection idle the longest, never the current stream client; false
    // when there is none.
    bool makeRoomAdmitted();
    int admittedConnections();
    void acceptFailed(QTcpServer* server);
    // Stops `server` accepting for ACCEPT_PAUSE_MS (longer while the descriptor table stays
    // full), logging `why` once until a connection is accepted again.
    void rest(QTcpServer* server, const QString& why);

    ServerHost& hub_;
    QTcpServer* v4_;
    QTcpServer* v6_;
    QWebSocketServer* ws_;
    QString error_;
    int headTimeoutMs_ = 10000;
    int maxConnections_;
    int maxWaiting_;
    bool acceptTrouble_ = false;  // logged once until a connection is accepted again
    QByteArray page_;
    QByteArray pagePolicy_;
    QList<QPointer<QTcpSocket>> pending_;
    QList<QPointer<QTcpSocket>> accepted_;
    struct Upgraded {
        QByteArray target;  // the request target as sent
        QPointer<QTcpSocket> transport;
    };
    QHash<QString, Upgraded> upgraded_;  // by peer, until the WebSocket handshake ends

    QList<QPointer<StreamHandler>> handlers_;

    // Refused origins: when the last line about each was logged, and refusals since.
    struct RefusalLog {
        double since = 0;
        int unlogged = 0;
    };
    QHash<QString, RefusalLog> refusalLog_;
    RefusalLog waitingLog_{-1, 0};
    RefusalLog crowdedLog_{-1, 0};  // origins turned away because too many ask at once  // connections closed to make room among the waiting ones
    static constexpr double kRefusalLogGapSeconds = 60.0;
    static constexpr int kRefusalLogOrigins = 256;
};
