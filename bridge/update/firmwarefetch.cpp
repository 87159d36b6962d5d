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

namespace {

// Most bytes Qt holds for a download between two reads: the rest waits in the socket, so a fast
// server cannot fill the bridge's memory.
constexpr qint64 kReadBuffer = 64 * 1024;

// "30 s", "10 min", "0.2 s".
QString duration(int ms) {
    if (ms >= 60000 && ms % 60000 == 0) return QStringLiteral("%1 min").arg(ms / 60000);
    if (ms % 1000 == 0) return QStringLiteral("%1 s").arg(ms / 1000);
    return QStringLiteral("%1 s").arg(ms / 1000.0, 0, 'f', 1);
}

bool isHttp(const QUrl& url) {
    return url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https");
}

}  // namespace

FirmwareFetch* FirmwareFetch::start(const QString& url, const QString& folder,
                                    const DownloadLimits& limits) {
    auto* fetch = new FirmwareFetch(url, limits);
    // Begins on the next turn of the event loop: flash() returns before the download begins.
    QMetaObject::invokeMethod(
        fetch, [fetch, folder] { fetch->fetch_file(folder, QString()); }, Qt::QueuedConnection);
    return fetch;
}

FirmwareFetch* FirmwareFetch::startInto(const QString& url, const QString& target,
                                        const DownloadLimits& limits) {
    auto* fetch = new FirmwareFetch(url, limits);
    QMetaObject::invokeMethod(
        fetch, [fetch, target] { fetch->fetch_file(QString(), target); }, Qt::QueuedConnection);
    return fetch;
}

FirmwareFetch::FirmwareFetch(const QString& url, const DownloadLimits& limits)
    : QObject(QCoreApplication::instance()), url_(url), limits_(limits) {
    stall_.setSingleShot(true);
    total_.setSingleShot(true);
    connect(&stall_, &QTimer::timeout, this, [this] {
        stop(QStringLiteral("no data arrived for %1").arg(duration(limits_.stallMs)));
    });
    connect(&total_, &QTimer::timeout, this, [this] {
        stop(QStringLiteral("the download did not finish within %1; %2 bytes arrived")
                 .arg(duration(limits_.totalMs))
                 .arg(received_));
    });
}

FirmwareFetch::~FirmwareFetch() = default;

QString FirmwareFetch::fileNameFor(const QString& url) {
    const QString name = url.mid(url.lastIndexOf(QLatin1Char('/')) + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..") ||
        name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char(':')) ||
        name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        return QString();
    return name;
}

void FirmwareFetch::fetch_file(const QString& folder, const QString& target) {
    if (ended_) return;
    QString path = target;
    if (path.isEmpty()) {
        const QString name = fileNameFor(url_);
        failure_ = QStringLiteral("the URL names no usable file");
        if (name.isEmpty()) return end(false);
        // Last line of defence: the joined path must name a file directly inside the folder.
        path = QDir(folder).absoluteFilePath(name);
        if (QFileInfo(path).absolutePath() != QDir(folder).absolutePath()) return end(false);
        failure_.clear();
    }
    target_ = path;
    // QSaveFile writes beside the target and replaces it only once the body is complete; a
    // failed download leaves no trace.
    file_ = std::make_unique<QSaveFile>(target_);
    if (!file_->open(QIODevice::WriteOnly)) {
        failure_ = QStringLiteral("cannot store the file: ") + file_->errorString();
        return end(false);
    }

    http_ = new QNetworkAccessManager(this);
    QNetworkRequest request{QUrl(url_)};
    // Asking for the body as it is keeps Qt from inflating it in memory; a server that encodes
    // it anyway is refused in onHead().
    request.setRawHeader("Accept-Encoding", "identity");
    // Qt follows redirects itself and refuses https to http; onRedirect() checks each one too.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(limits_.maxRedirects);
    reply_ = http_->get(request);
    reply_->setReadBufferSize(kReadBuffer);
    connect(reply_, &QNetworkReply::metaDataChanged, this, &FirmwareFetch::onHead);
    connect(reply_, &QNetworkReply::redirected, this, &FirmwareFetch::onRedirect);
    connect(reply_, &QNetworkReply::readyRead, this, &FirmwareFetch::onData);
    connect(reply_, &QNetworkReply::finished, this, &FirmwareFetch::onReply);
    stall_.start(limits_.stallMs);
    total_.start(limits_.totalMs);
}

void FirmwareFetch::onHead() {
    if (!reply_ || !failure_.isEmpty()) return;
    stall_.start(limits_.stallMs);
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A redirect is onRedirect()'s to decide. Qt also signals the head of an answer before its
    // status line is known (the status then reads 0 or 100); the real head follows.
    if (status < 200 || (status >= 300 && status < 400)) return;
    if (status != 200) return stop(QStringLiteral("HTTP %1").arg(status));
    const QByteArray encoding = reply_->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        // The server's text goes into log lines and notifications: printable ASCII only.
        QByteArray shown = encoding.left(40);
        for (char& c : shown)
            if (c < 0x20 || c > 0x7e) c = '?';
        return stop(QStringLiteral("the server sent the file encoded (%1); only unencoded files "
                                   "are taken")
                        .arg(QString::fromLatin1(shown)));
    }
    const QVariant length = reply_->header(QNetworkRequest::ContentLengthHeader);
    expected_ = length.isValid() ? length.toLongLong() : -1;
    if (limits_.maxBytes > 0 && expected_ > limits_.maxBytes)
        return stop(QStringLiteral("the file is larger than %1 bytes (%2 announced)")
                        .arg(limits_.maxBytes)
                        .arg(expected_));
}

void FirmwareFetch::onRedirect(const QUrl& to) {
    if (!reply_ || !failure_.isEmpty()) return;
    const QUrl from = reply_->url();
    ++redirects_;
    if (redirects_ > limits_.maxRedirects)
        return stop(QStringLiteral("more than %1 redirects").arg(limits_.maxRedirects));
    const QString refusal = redirectRefusal(from, to);
    if (!refusal.isEmpty()) return stop(refusal);
    stall_.start(limits_.stallMs);
}

QString FirmwareFetch::redirectRefusal(const QUrl& from, const QUrl& to) {
    if (!isHttp(to) || to.host().isEmpty())
        return QStringLiteral("redirected to a URL that is not http:// or https://");
    if (from.scheme() == QLatin1String("https") && to.scheme() == QLatin1String("http"))
        return QStringLiteral("redirected from https to plain http");
    return QString();
}

void FirmwareFetch::onData() {
    if (!reply_ || !failure_.isEmpty()) return;
    stall_.start(limits_.stallMs);
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200) {
        // The body of a redirect: read past it.
        reply_->skip(reply_->bytesAvailable());
        return;
    }
    while (reply_ && reply_->bytesAvailable() > 0) {
        const QByteArray chunk = reply_->read(kReadBuffer);
        if (chunk.isEmpty()) break;
        // Checked on the bytes themselves, before they are written: whatever the server
        // announced or leaves out, the file never grows past the limit.
        if (limits_.maxBytes > 0 && received_ + chunk.size() > limits_.maxBytes)
            return stop(QStringLiteral("the file is larger than %1 bytes").arg(limits_.maxBytes));
        if (file_->write(chunk) != chunk.size())
            return stop(QStringLiteral("cannot store the file: ") + file_->errorString());
        received_ += chunk.size();
    }
    emit progress(received_, qMax<qint64>(0, expected_));
}

void FirmwareFetch::stop(const QString& reason) {
    if (failure_.isEmpty()) failure_ = reason;
    // abort() closes the connection at once and finishes the reply, which ends the task.
    if (reply_) reply_->abort();
}

void FirmwareFetch::cancel(const QString& reason) {
    if (ended_ || !reply_) return;
    stop(reason);
}

void FirmwareFetch::onReply() {
    if (!reply_) return;
    stall_.stop();
    total_.stop();
    if (failure_.isEmpty()) onData();  // the last bytes, if any are still unread
    const int status = reply_->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QNetworkReply::NetworkError error = reply_->error();
    if (failure_.isEmpty()) {
        if (status == 200 &&
            (error != QNetworkReply::NoError || (expected_ >= 0 && received_ != expected_))) {
            failure_ = expected_ >= 0 ? QStringLiteral("the connection closed after %1 of %2 bytes")
                                            .arg(received_)
                                            .arg(expected_)
                                      : QStringLiteral("the connection failed after %1 bytes: %2")
                                            .arg(received_)
                                            .arg(reply_->errorString());
        } else if (error == QNetworkReply::TooManyRedirectsError) {
            failure_ = QStringLiteral("more than %1 redirects").arg(limits_.maxRedirects);
        } else if (error == QNetworkReply::InsecureRedirectError) {
            failure_ = QStringLiteral("redirected from https to plain http");
        } else if (status >= 300 && status < 400) {
            // Qt itself stops at a redirect it cannot follow, before asking onRedirect().
            const QUrl to =
                reply_->url().resolved(QUrl::fromEncoded(reply_->rawHeader("Location").trimmed()));
            failure_ = redirectRefusal(reply_->url(), to);
            if (failure_.isEmpty()) failure_ = QStringLiteral("HTTP %1").arg(status);
        } else if (error != QNetworkReply::NoError || status != 200) {
            failure_ = status != 0 && status != 200 ? QStringLiteral("HTTP %1").arg(status)
                                                    : reply_->errorString();
        }
    }
    reply_->disconnect(this);
    reply_->deleteLater();
    reply_ = nullptr;
    http_->deleteLater();
    http_ = nullptr;
    if (!failure_.isEmpty()) {
        file_->cancelWriting();
        file_->commit();  // removes the partial file QSaveFile wrote beside the target
        file_.reset();
        return end(false);
    }

    // The commit (a flush to disk and a rename) runs on a pool thread; the result comes back
    // as a queued call.
    QPointer<FirmwareFetch> self(this);
    auto* file = file_.release();
    // The file object is used and deleted on the pool thread; it has no events to deliver.
    file->moveToThread(nullptr);
    ended_ = true;
    QThreadPool::globalInstance()->start([self, file] {
        const bool written = file->commit();
        const QString why = written ? QString() : file->errorString();
        delete file;
        // Posted to the application object, which outlives the task; the task itself is only
        // looked at on the GUI thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, written, why] {
                if (!self) return;
                if (!written) self->failure_ = QStringLiteral("cannot store the file: ") + why;
                self->ended_ = false;
                self->end(written);
            },
            Qt::QueuedConnection);
    });
}

void FirmwareFetch::end(bool written) {
    if (ended_) return;
    ended_ = true;
    stall_.stop();
    total_.stop();
    emit finished(written);
    deleteLater();
}
