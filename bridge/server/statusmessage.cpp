/*
 * Builds the status messages as text. Each public builder passes a topic and a ready piece of JSON
 * to message(), which adds the envelope, and free text goes through quoted() first. Nothing is
 * stored between calls.
 */
#include "statusmessage.h"

namespace statusmsg {

namespace {
QString hex4(uint v) {
    return QStringLiteral("\\u%1").arg(v, 4, 16, QLatin1Char('0'));
}

// msgJson goes in as it stands, so the caller must pass valid JSON; only the topic is quoted here.
QString message(const QString& topic, const QString& msgJson) {
    return QStringLiteral("{\"topic\": ") + quoted(topic) + QStringLiteral(", \"msg\": ") +
           msgJson + QLatin1Char('}');
}
}  // namespace

QString quoted(const QString& text) {
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    // QString is UTF-16: a character above U+FFFF already is its surrogate pair, and each half
    // is written as its own \u escape. A lone surrogate is written the same way.
    for (const QChar c : text) {
        const ushort u = c.unicode();
        switch (u) {
            case '"':
                out += QLatin1String("\\\"");
                break;
            case '\\':
                out += QLatin1String("\\\\");
                break;
            case '\n':
                out += QLatin1String("\\n");
                break;
            case '\r':
                out += QLatin1String("\\r");
                break;
            case '\t':
                out += QLatin1String("\\t");
                break;
            case '\b':
                out += QLatin1String("\\b");
                break;
            case '\f':
                out += QLatin1String("\\f");
                break;
            default:
                // DEL (0x7F) counts as a control character too.
                if (u < 0x20 || u > 0x7E) {
                    out += hex4(u);
                } else {
                    out += c;
                }
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString serialPort(const QString& port) {
    return message(QStringLiteral("serial/status"), quoted(port));
}

QString serialGone() {
    // The bare word false is a JSON boolean, so it differs from any port text, which serialPort()
    // sends in quotes.
    return message(QStringLiteral("serial/status"), QStringLiteral("false"));
}

QString pong() {
    return message(QStringLiteral("server/ping"), quoted(QStringLiteral("pong")));
}

QString firmwareProgress(const QString& stage, qint64 done, qint64 total) {
    return message(QStringLiteral("firmware/progress"),
                   QStringLiteral("{\"stage\": %1, \"done\": %2, \"total\": %3}")
                       .arg(quoted(stage))
                       .arg(done)
                       .arg(total));
}

QString firmwareDone(const QString& fileName, const QString& version) {
    // Both texts go into one arg() call, which fills the places in a single pass: a "%2" inside
    // the file name stays as it is.
    return message(
        QStringLiteral("firmware/done"),
        QStringLiteral("{\"file\": %1, \"version\": %2}").arg(quoted(fileName), quoted(version)));
}

QString firmwareError(const QString& reason) {
    // Quoting lets the reason hold quotes or line breaks without breaking the message.
    return message(QStringLiteral("firmware/error"), quoted(reason));
}

}  // namespace statusmsg
