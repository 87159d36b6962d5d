#include "firmwarefetch.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSaveFile>
#include <QThreadPool>
#include <QUrl>

FirmwareFetch* FirmwareFetch::start(const QString& url, const QString& folder) {
    auto* fetch = new FirmwareFetch(url, folder);
    // Begins on the next turn of the event loop: flash() returns before the download begins.
    QMetaObject::invokeMethod(
        fetch, [fetch] { fetch->fetch_file(); }, Qt::QueuedConnection);
    return fetch;
}

FirmwareFetch::FirmwareFetch(const QString& url, const QString& folder)
    : QObject(QCoreApplication::instance()), url_(url), folder_(folder) {}

QString FirmwareFetch::fileNameFor(const QString& url) {
    const QString name = url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char(':')) ||
        name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        return QString();
    return name;
}

void FirmwareFetch::fetch_file() {
    const QString name = fileNameFor(url_);
    failure_ = QStringLiteral("the URL names no usable file");
    if (name.isEmpty()) return end(false);
    // Last line of defence: the joined path must name a file directly inside the folder.
    const QString target = QDir(folder_).absoluteFilePath(name);
    if (QFileInfo(target).absolutePath() != QDir(folder_).absolutePath()) return end(false);
    target_ = target;
    failure_.clear();

    http_ = new QNetworkAccessManager(this);
    reply_ = http_->get(QNetworkRequest(QUrl(url_)));
    connect(reply_, &QNetworkReply::finished, this, &FirmwareFetch::onReply);
    connect(reply_, &QNetworkReply::downloadProgress, this, [this](qint64 got, qint64 total) {
        if (maxBytes_ > 0 && (got > maxBytes_ || total > maxBytes_)) {
            failure_ = QStringLiteral("the file is larger than %1 bytes").arg(maxBytes_);
            if (reply_) reply_->abort();
            return;
        }
        emit progress(got, qMax<qint64>(0, total));
    });
}

void FirmwareFetch::onReply() {
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool ok = reply_->error() == QNetworkReply::NoError && status == 200;
    if (failure_.isEmpty() && !ok)
        failure_ = status != 0 ? QStringLiteral("HTTP %1").arg(status) : reply_->errorString();
    const QByteArray body = ok ? reply_->readAll() : QByteArray();
    reply_->deleteLater();
    reply_ = nullptr;
    http_->deleteLater();
    http_ = nullptr;
    if (!ok) return end(false);

    // The disk write runs on a pool thread; the result comes back as a queued call.
    QPointer<FirmwareFetch> self(this);
    const QString target = target_;
    QThreadPool::globalInstance()->start([self, target, body] {
        // QSaveFile replaces an existing file only once the new content is complete.
        QSaveFile file(target);
        const bool written =
            file.open(QIODevice::WriteOnly) && file.write(body) == body.size() && file.commit();
        const QString why = written ? QString() : file.errorString();
        // Posted to the application object, which outlives the task; the task itself is only
        // looked at on the GUI thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, written, why] {
                if (!self) return;
                if (!written) self->failure_ = QStringLiteral("cannot store the file: ") + why;
                self->end(written);
            },
            Qt::QueuedConnection);
    });
}

void FirmwareFetch::end(bool written) {
    emit finished(written);
    deleteLater();
}
