#include "firmwarefetch.h"

#include "platform/filenames.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHostInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QSaveFile>
#include <QSslSocket>
#include <QThreadPool>
#include <QUrl>

namespace {

// Most bytes Qt holds for a download between two reads: the rest waits in the socket, so a fast
// server cannot fill the bridge's memory, and one turn of the event loop handles at most this.
constexpr qint64 kReadBuffer = 64 * 1024;

bool hasCredentials(const QUrl& url) {
    return !url.userName().isEmpty() || !url.password().isEmpty() ||
           url.authority().contains(QLatin1Char('@'));
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The server's text goes into log lines and messages: printable ASCII only.
QString printable(const QByteArray& text) {
    QByteArray shown = text.left(40);
    for (char& c : shown)
        if (c < 0x20 || c > 0x7e) c = '?';
    return QString::fromLatin1(shown);
}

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

Reach DownloadLimits::reachOfAll(const QList<QHostAddress>& addresses) const {
    if (!reach) return reachOf(addresses);
    Reach nearest = Reach::Public;
    for (const QHostAddress& a : addresses) {
        const Reach r = reach(a);
        if (r == Reach::ThisComputer) return r;
        if (r == Reach::LocalNetwork) nearest = r;
    }
    return nearest;
}

FirmwareFetch* FirmwareFetch::start(const QString& url, const QString& folder,
                                    const DownloadLimits& limits) {
    auto* fetch = new FirmwareFetch(url, limits);
    // Begins on the next turn of the event loop: flash() returns before the download begins.
    QMetaObject::invokeMethod(
        fetch, [fetch, folder] { fetch->fetch_file(folder, QString()); }, Qt::QueuedConnection);
    return fetch;
}

FirmwareFetch* FirmwareFetch::startInto(const QString& url, const QString& target,
                                        const DownloadLimits& limits,
                                        const QList<QHostAddress>& addresses) {
    auto* fetch = new FirmwareFetch(url, limits);
    fetch->pinned_ = addresses;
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

FirmwareFetch::~FirmwareFetch() {
    if (lookup_ >= 0) QHostInfo::abortHostLookup(lookup_);
}

const QString FirmwareFetch::kCredentials =
    QStringLiteral("a URL with a user name or password is not fetched");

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
        // Stored under the name as this system can hold it (a query's "?" cannot be in a
        // Windows file name). Last line of defence: the joined path must name a file directly
        // inside the folder.
        path = QDir(folder).absoluteFilePath(storable_file_name(name));
        if (QFileInfo(path).absolutePath() != QDir(folder).absolutePath()) return end(false);
        failure_.clear();
    }
    const QUrl url(url_);
    if (!url.isValid() || !isHttp(url) || url.host().isEmpty()) {
        failure_ = QStringLiteral("only http:// and https:// URLs are fetched");
        return end(false);
    }
    if (hasCredentials(url)) {
        failure_ = kCredentials;
        return end(false);
    }
    target_ = path;
    // QSaveFile writes beside the target and replaces it only once the body is complete; a
    // failed download leaves no trace.
    file_ = std::make_unique<QSaveFile>(target_);
    if (!file_->open(QIODevice::WriteOnly)) {
        failure_ = QStringLiteral("cannot store the file: ") + file_->errorString();
        file_.reset();
        return end(false);
    }
    stall_.start(limits_.stallMs);
    total_.start(limits_.totalMs);
    request(url);
}

void FirmwareFetch::request(const QUrl& url) {
    current_ = url;
    response_ = HttpResponse();
    connected_ = false;
    if (!pinned_.isEmpty()) {
        addresses_ = pinned_;
        pinned_.clear();
        nextAddress_ = 0;
        fromPublic_ = limits_.reachOfAll(addresses_) == Reach::Public;
        return connectNext();
    }
    lookup_ = QHostInfo::lookupHost(url.host(), this, &FirmwareFetch::onResolved);
}

void FirmwareFetch::onResolved(const QHostInfo& info) {
    lookup_ = -1;
    if (!failure_.isEmpty() || settling_ || ended_) return;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty())
        return stop(QStringLiteral("the host name %1 was not found").arg(current_.host()));
    const QList<QHostAddress> addresses = info.addresses();
    // A public server cannot send the bridge to a machine the user's browser would keep pages
    // away from: checked on the addresses the name resolves to, where the request would go.
    if (redirects_ > 0 && fromPublic_ && limits_.reachOfAll(addresses) != Reach::Public) {
        QString where;
        for (const QHostAddress& a : addresses)
            if (limits_.reachOfAll({a}) != Reach::Public) {
                where = a.toString();
                break;
            }
        return stop(QStringLiteral("a public server redirected to this computer or the local "
                                   "network (%1); such redirects are not followed")
                        .arg(where));
    }
    addresses_ = addresses;
    nextAddress_ = 0;
    fromPublic_ = limits_.reachOfAll(addresses_) == Reach::Public;
    connectNext();
}

void FirmwareFetch::connectNext() {
    dropSocket();
    if (nextAddress_ >= addresses_.size())
        return stop(QStringLiteral("cannot connect to %1").arg(current_.host()));
    const QHostAddress address = addresses_[nextAddress_++];
    const bool tls = current_.scheme() == QLatin1String("https");
    const quint16 port = quint16(current_.port(tls ? 443 : 80));
    QTcpSocket* socket = tls ? new QSslSocket(this) : new QTcpSocket(this);
    socket_ = socket;
    // Straight to the address that was checked, never through a proxy that would resolve the
    // name again.
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->setReadBufferSize(kReadBuffer);
    connect(socket, &QTcpSocket::readyRead, this, &FirmwareFetch::onData);
    connect(socket, &QTcpSocket::disconnected, this, &FirmwareFetch::onClosed);
    connect(socket, &QAbstractSocket::errorOccurred, this, &FirmwareFetch::onSocketError);
    if (tls) {
        auto* ssl = static_cast<QSslSocket*>(socket);
        connect(ssl, &QSslSocket::encrypted, this, &FirmwareFetch::sendRequest);
        // The certificate is checked against the URL's host name, not the address.
        ssl->connectToHostEncrypted(address.toString(), port, current_.host());
    } else {
        connect(socket, &QTcpSocket::connected, this, &FirmwareFetch::sendRequest);
        socket->connectToHost(address, port);
    }
}

void FirmwareFetch::sendRequest() {
    if (!socket_) return;
    connected_ = true;
    stall_.start(limits_.stallMs);
    QByteArray target = current_.path(QUrl::FullyEncoded).toLatin1();
    if (target.isEmpty()) target = "/";
    if (current_.hasQuery()) target += '?' + current_.query(QUrl::FullyEncoded).toLatin1();
    QByteArray host = current_.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) host = '[' + host + ']';
    const bool tls = current_.scheme() == QLatin1String("https");
    if (current_.port() >= 0 && current_.port() != (tls ? 443 : 80))
        host += ':' + QByteArray::number(current_.port());
    // Asking for the body as it is keeps anything from being inflated; a server that encodes it
    // anyway is refused in onHead(). One request per connection.
    socket_->write("GET " + target + " HTTP/1.1\r\nHost: " + host +
                   "\r\nUser-Agent: zorvicam-bridge\r\nAccept: */*\r\n"
                   "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");
}

void FirmwareFetch::onData() {
    if (!socket_ || !failure_.isEmpty() || settling_) return;
    QByteArray bytes = socket_->read(kReadBuffer);
    if (bytes.isEmpty()) return;
    stall_.start(limits_.stallMs);
    const bool hadHead = response_.headDone();
    QByteArray body;
    response_.feed(bytes.constData(), bytes.size(), body);
    if (!hadHead && response_.headDone()) {
        onHead();
        if (!failure_.isEmpty() || !socket_ || response_.status() != 200) return;
    }
    if (response_.state() == HttpResponse::State::Failed) return stop(response_.failure());
    if (!body.isEmpty()) {
        // Checked on the bytes themselves, before they are written: whatever the server
        // announced or leaves out, the file never grows past the limit.
        if (limits_.maxBytes > 0 && received_ + body.size() > limits_.maxBytes)
            return stop(QStringLiteral("the file is larger than %1 bytes").arg(limits_.maxBytes));
        if (file_->write(body) != body.size())
            return stop(QStringLiteral("cannot store the file: ") + file_->errorString());
        received_ += body.size();
        emit progress(received_, qMax<qint64>(0, expected_));
    }
    if (response_.state() == HttpResponse::State::Complete) return complete();
    // More may already wait in the socket's buffer; it is taken on the next turn.
    if (socket_ && socket_->bytesAvailable() > 0)
        QMetaObject::invokeMethod(this, &FirmwareFetch::onData, Qt::QueuedConnection);
}

void FirmwareFetch::onHead() {
    const int status = response_.status();
    if (isRedirect(status)) {
        const QByteArray location = response_.field("Location");
        if (location.isEmpty()) return stop(QStringLiteral("HTTP %1").arg(status));
        ++redirects_;
        if (redirects_ > limits_.maxRedirects)
            return stop(QStringLiteral("more than %1 redirects").arg(limits_.maxRedirects));
        const QUrl to = current_.resolved(QUrl::fromEncoded(location));
        const QString refusal = redirectRefusal(current_, to);
        if (!refusal.isEmpty()) return stop(refusal);
        dropSocket();
        return request(to);
    }
    if (status != 200) return stop(QStringLiteral("HTTP %1").arg(status));
    const QByteArray encoding = response_.field("Content-Encoding").toLower();
    if (!encoding.isEmpty() && encoding != "identity")
        return stop(QStringLiteral("the server sent the file encoded (%1); only unencoded files "
                                   "are taken")
                        .arg(printable(encoding)));
    expected_ = response_.contentLength();
    if (limits_.maxBytes > 0 && expected_ > limits_.maxBytes)
        return stop(QStringLiteral("the file is larger than %1 bytes (%2 announced)")
                        .arg(limits_.maxBytes)
                        .arg(expected_));
}

void FirmwareFetch::onClosed() {
    if (!socket_ || !failure_.isEmpty() || settling_) return;
    // What is still buffered belongs to the answer.
    while (socket_ && socket_->bytesAvailable() > 0 && failure_.isEmpty() && !settling_) onData();
    if (!socket_ || !failure_.isEmpty() || settling_) return;
    if (!connected_) return connectNext();
    if (response_.closed() == HttpResponse::State::Complete) {
        if (!response_.headDone() || response_.status() != 200)
            return stop(QStringLiteral("HTTP %1").arg(response_.status()));
        return complete();
    }
    stop(response_.failure());
}

void FirmwareFetch::onSocketError() {
    if (!socket_ || !failure_.isEmpty() || settling_) return;
    const QAbstractSocket::SocketError error = socket_->error();
    // An orderly close: disconnected() follows and judges the answer.
    if (error == QAbstractSocket::RemoteHostClosedError) return;
    if (!connected_) {
        const QString why = socket_->errorString();
        // The next address of the name, if any; else the last reason.
        if (nextAddress_ < addresses_.size()) return connectNext();
        return stop(QStringLiteral("cannot connect to %1: %2").arg(current_.host(), why));
    }
    // A reset or a TLS failure after the request went out: a body read until the close did not
    // end in order.
    stop(QStringLiteral("the connection failed after %1 bytes: %2")
             .arg(received_)
             .arg(socket_->errorString()));
}

void FirmwareFetch::dropSocket() {
    if (!socket_) return;
    QTcpSocket* socket = socket_;
    socket_ = nullptr;
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

QString FirmwareFetch::redirectRefusal(const QUrl& from, const QUrl& to) {
    if (!isHttp(to) || to.host().isEmpty())
        return QStringLiteral("redirected to a URL that is not http:// or https://");
    if (from.scheme() == QLatin1String("https") && to.scheme() == QLatin1String("http"))
        return QStringLiteral("redirected from https to plain http");
    if (hasCredentials(to))
        return QStringLiteral("redirected to a URL with a user name or password");
    return QString();
}

void FirmwareFetch::stop(const QString& reason) {
    if (ended_ || settling_) return;
    if (failure_.isEmpty()) failure_ = reason;
    // Closes the connection at once; nothing of the answer is kept.
    if (lookup_ >= 0) {
        QHostInfo::abortHostLookup(lookup_);
        lookup_ = -1;
    }
    dropSocket();
    settle(false);
}

void FirmwareFetch::cancel(const QString& reason) {
    if (ended_ || settling_) return;
    stop(reason);
}

void FirmwareFetch::complete() {
    dropSocket();
    settle(true);
}

// The file is committed (a flush to disk and a rename) or removed on a pool thread; the end is
// reported back on the GUI thread.
void FirmwareFetch::settle(bool keep) {
    settling_ = true;
    stall_.stop();
    total_.stop();
    if (!file_) return end(keep);
    QPointer<FirmwareFetch> self(this);
    auto* file = file_.release();
    // The file object is used and deleted on the pool thread; it has no events to deliver.
    file->moveToThread(nullptr);
    QThreadPool::globalInstance()->start([self, file, keep] {
        if (!keep) file->cancelWriting();
        // After cancelWriting(), commit() removes what was written beside the target.
        const bool written = file->commit() && keep;
        const QString why = keep && !written ? file->errorString() : QString();
        delete file;
        // Posted to the application object, which outlives the task; the task itself is only
        // looked at on the GUI thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, written, keep, why] {
                if (!self) return;
                if (keep && !written)
                    self->failure_ = QStringLiteral("cannot store the file: ") + why;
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
