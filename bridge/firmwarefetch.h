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

  signals:
    // The download ended; `written` tells whether the file was stored.
    void finished(bool written);

  private:
    FirmwareFetch(const QString& url, const QString& folder);
    void fetch_file();
    void onReply();
    void end(bool written);

    QString url_;
    QString folder_;
    QString target_;
    QNetworkAccessManager* http_ = nullptr;
    QNetworkReply* reply_ = nullptr;
};
