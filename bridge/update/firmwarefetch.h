#pragma once

#include "bridge/update/hostreach.h"
#include "bridge/update/httpresponse.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <functional>
#include <memory>

class QHostInfo;
class QSaveFile;
class QTcpSocket;

// Bounds of one download. The defaults are the bridge's own; tests shorten the times.
struct DownloadLimits {
    qint64 maxBytes = 16 * 1024 * 1024;  // most body bytes stored (0: no limit)
    int stallMs = 30000;                 // longest wait for the next byte
    int totalMs = 10 * 60 * 1000;        // longest a whole download may take
    int maxRedirects = 5;                // redirects followed, http or https, never https→http
    // Seam: how far away an address is (reachOf() when empty); tests let a server on loopback
    // stand for a public one.
    std::function<Reach(const QHostAddress&)> reach;
    // The reach of the nearest of `addresses`, through the seam.
    Reach reachOfAll(const QList<QHostAddress>& addresses) const;
};

// One firmware download: GET the URL over a connection of its own and, on status 200, store the
// body in a file. The body is asked for and taken unencoded only, and is written as it arrives,
// so neither the bridge's memory nor the stored file ever holds more than the limit allows. The
// answer is read by HttpResponse, so a body counts only when its framing (Content-Length,
// chunked coding or the server's orderly close) says it is complete; anything else fails with
// its reason. The server's address is checked where the request goes: a URL with a user name
// or password is never requested, and a redirect from a public server to this computer or the
// local network is refused. The file appears complete or not at all (a failure leaves nothing);
// its final commit or removal runs on a pool thread, so the GUI thread never waits for the disk.
// The object deletes itself after finishing.
class FirmwareFetch : public QObject {
    Q_OBJECT
  public:
    // Starts fetching `url` into `folder` (which must exist) under the URL's last part (as this
    // system's file names can hold it: platform/filenames.h) and returns at once.
    static FirmwareFetch* start(const QString& url, const QString& folder,
                                const DownloadLimits& limits = {});
    // Starts fetching `url` into the file `target` and returns at once. With `addresses`, the
    // first request goes to those (already looked up and shown to the user) and the URL's host
    // name is not looked up again.
    static FirmwareFetch* startInto(const QString& url, const QString& target,
                                    const DownloadLimits& limits = {},
                                    const QList<QHostAddress>& addresses = {});
    ~FirmwareFetch() override;

    // The file name a URL gives: the text after its last "/", unchanged. Empty when that name
    // is refused: empty, ".", "..", or holding a backslash, a colon, a slash or a NUL.
    static QString fileNameFor(const QString& url);

    // Why a redirect from `from` to `to` is not followed; empty when it is: only to http or
    // https, never from https down to plain http, and never to a URL with a user name or
    // password.
    static QString redirectRefusal(const QUrl& from, const QUrl& to);

    // Why the last download stored nothing ("HTTP 404", "no data arrived for 30 s", ...); empty
    // after a success.
    QString failure() const { return failure_; }
    // The file the download stores into; empty until the download has begun.
    QString target() const { return target_; }
    // Ends the download at once with `reason` as its failure, closing its connection; nothing
    // is stored. Does nothing once the body is complete.
    void cancel(const QString& reason);

    // The reason a URL with a user name or password is refused with.
    static const QString kCredentials;

  signals:
    // The download ended; `written` tells whether the file was stored.
    void finished(bool written);
    // Bytes received so far and the expected total (0 while unknown).
    void progress(qint64 received, qint64 total);

  private:
    FirmwareFetch(const QString& url, const DownloadLimits& limits);
    void fetch_file(const QString& folder, const QString& target);
    void request(const QUrl& url);
    void onResolved(const QHostInfo& info);
    void connectNext();
    void sendRequest();
    void onData();
    void onHead();
    void onClosed();
    void onSocketError();
    void dropSocket();
    void stop(const QString& reason);
    void complete();
    void settle(bool keep);
    void end(bool written);

    QString url_;
    DownloadLimits limits_;
    QString target_;
    QString failure_;
    QUrl current_;                   // the URL being requested (after redirects)
    QList<QHostAddress> pinned_;     // addresses for the first request, looked up beforehand
    QList<QHostAddress> addresses_;  // where the current request may go
    int nextAddress_ = 0;
    bool fromPublic_ = false;  // the last hop was a public server
    int lookup_ = -1;
    QTcpSocket* socket_ = nullptr;
    bool connected_ = false;
    HttpResponse response_;
    qint64 received_ = 0;
    qint64 expected_ = -1;  // Content-Length of the answer; -1 while unknown
    int redirects_ = 0;
    bool ended_ = false;
    bool settling_ = false;
    std::unique_ptr<QSaveFile> file_;
    QTimer stall_;
    QTimer total_;
};
