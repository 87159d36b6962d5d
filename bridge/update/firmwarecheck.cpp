#include "firmwarecheck.h"

#include "flasher/job/burnlet.h"
#include "flasher/job/errors.h"
#include "flasher/job/imagecheck.h"

#include <QDir>
#include <QRegularExpression>

namespace firmwarecheck {

QString refusal(const QString& path, const QString& name) {
    // A job that only checks: no port is opened, nothing is printed.
    Burnlet job([](const LogPieces&, const std::optional<QString>&) {});
    job.setColourMode(false);
    job.args.firmware = path;
    try {
        check_before_port(job);
    } catch (const FlasherError& e) {
        return forPage(e.message(), path, name);
    } catch (const std::exception& e) {
        return forPage(QString::fromUtf8(e.what()), path, name);
    }
    return QString();
}

QString forPage(const QString& text, const QString& path, const QString& name) {
    QString out = text;
    static const QRegularExpression colour(QStringLiteral("\\x1b\\[[0-9;]*[A-Za-z]"));
    out.remove(colour);
    static const QRegularExpression tags(QStringLiteral("\\[(ERROR|WARN|INFO)\\]"));
    out.remove(tags);
    if (!path.isEmpty()) {
        out.replace(path, name);
        out.replace(QDir::toNativeSeparators(path), name);
    }
    // Any other path (a folder of the user's, a temporary one): its last part only.
    static const QRegularExpression otherPath(
        QStringLiteral("(?:[A-Za-z]:)?[\\\\/](?:[^\\s:'\"\\\\/]+[\\\\/])+([^\\s:'\"\\\\/]+)"));
    out.replace(otherPath, QStringLiteral("\\1"));
    return out.simplified();
}

}  // namespace firmwarecheck
