#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;

// One firmware download: GET the URL with a client of its own and, on status 200, store the
// body in the firmware folder under the URL's last part. The file is written on a pool thread,
// so the GUI thread never waits for the disk. Failures write nothing and report nothing beyond
// the finished signal. The object deletes itself after finishing.
class FirmwareFetch : public QObject {
    Q_OBJECT
  public:
    // Starts fetching `url` into `folder` (which must exist) and returns at once.
    static FirmwareFetch* start(const QString& url, const QString& folder);

    // The file name a URL gives: the text after its last "/", unchanged. Empty when that name
    // is refused: empty, ".", "..", or holding a backslash, a colon, a slash or a NUL.
    static QString fileNameFor(const QString& url);

    // Why the last download stored nothing ("HTTP 404", the network's error text, ...); empty
    // after a success.
    QString failure() const { return failure_; }
    // The file the download stores into; empty until the download has begun.
    QString target() const { return target_; }
    // Bodies longer than `bytes` are refused (0: no limit); call before the download begins.
    void setMaxBytes(qint64 bytes) { maxBytes_ = bytes; }

  signals:
    // The download ended; `written` tells whether the file was stored.
    void finished(bool written);
    // Bytes received so far and the expected total (0 while unknown).
    void progress(qint64 received, qint64 total);

  private:
    FirmwareFetch(const QString& url, const QString& folder);
    void fetch_file();
    void onReply();
    void end(bool written);

    QString url_;
    QString folder_;
    QString target_;
    QString failure_;
    qint64 maxBytes_ = 0;
    QNetworkAccessManager* http_ = nullptr;
    QNetworkReply* reply_ = nullptr;
};
