#include "jsonmessage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

namespace jsonmsg {
namespace {

QJsonValue parseOnce(const QByteArray& utf8, QJsonParseError& err) {
    // An object, what every command is, is parsed as it stands: a large one is not copied.
    int first = 0;
    while (first < utf8.size() && std::isspace(static_cast<unsigned char>(utf8[first]))) ++first;
    if (first < utf8.size() && utf8[first] == '{') {
        const QJsonDocument doc = QJsonDocument::fromJson(utf8, &err);
        if (err.error != QJsonParseError::NoError) return {};
        return doc.object();
    }
    // Any other value is parsed as the one element of an array, which QJsonDocument accepts
    // at the top level whatever the value is.
    const QJsonDocument doc = QJsonDocument::fromJson("[" + utf8 + "]", &err);
    if (err.error != QJsonParseError::NoError) return {};
    if (!doc.isArray() || doc.array().size() != 1) {
        err.error = QJsonParseError::GarbageAtEnd;
        return {};
    }
    return doc.array().at(0);
}

// Length of the JSON number at `p` (grammar of RFC 8259), 0 when there is none.
int numberLength(const char* p, const char* end) {
    const char* q = p;
    if (q < end && *q == '-') ++q;
    if (q >= end || !std::isdigit(static_cast<unsigned char>(*q))) return 0;
    if (*q == '0')
        ++q;
    else
        while (q < end && std::isdigit(static_cast<unsigned char>(*q))) ++q;
    if (q < end && *q == '.') {
        if (++q >= end || !std::isdigit(static_cast<unsigned char>(*q))) return 0;
        while (q < end && std::isdigit(static_cast<unsigned char>(*q))) ++q;
    }
    if (q < end && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        if (q >= end || !std::isdigit(static_cast<unsigned char>(*q))) return 0;
        while (q < end && std::isdigit(static_cast<unsigned char>(*q))) ++q;
    }
    return int(q - p);
}

// True when the number's magnitude is at least 1 (so out of range means too large), from its
// digits alone: the position of the first non-zero digit against the decimal point, plus the
// exponent.
bool isLarge(const QByteArray& num) {
    const int e = num.indexOf('e') >= 0 ? num.indexOf('e') : num.indexOf('E');
    const QByteArray mant = e >= 0 ? num.left(e) : num;
    const long long exp = e >= 0 ? num.mid(e + 1).toLongLong() : 0;  // bounded by the cap
    const int dot = mant.indexOf('.') >= 0 ? mant.indexOf('.') : mant.size();
    int first = -1;
    for (int i = 0; i < mant.size(); ++i)
        if (mant[i] >= '1' && mant[i] <= '9') {
            first = i;
            break;
        }
    if (first < 0) return false;
    const long long pos = first < dot ? dot - first - 1 : -(first - dot);
    return pos + exp >= 0;
}

// `utf8` with every number that a double cannot hold written as one it can: a huge one as the
// largest double of its sign (`huge` is then set), a tiny one as 0. Strings are left alone.
QByteArray clampNumbers(const QByteArray& utf8, bool& huge) {
    QByteArray out;
    out.reserve(utf8.size());
    const char* p = utf8.constData();
    const char* end = p + utf8.size();
    bool inString = false;
    while (p < end) {
        const char c = *p;
        if (inString) {
            out += c;
            if (c == '\\' && p + 1 < end)
                out += *++p;
            else if (c == '"')
                inString = false;
            ++p;
            continue;
        }
        if (c == '"') inString = true;
        const int n =
            (c == '-' || std::isdigit(static_cast<unsigned char>(c))) ? numberLength(p, end) : 0;
        if (n == 0) {
            out += c;
            ++p;
            continue;
        }
        double d = 0;
        const auto r = std::from_chars(p, p + n, d);
        const QByteArray num(p, n);
        if (r.ec == std::errc::result_out_of_range) {
            if (isLarge(num)) {
                huge = true;
                out += num.startsWith('-') ? "-1.7976931348623157e308" : "1.7976931348623157e308";
            } else {
                out += num.startsWith('-') ? "-0" : "0";
            }
        } else {
            out += num;
        }
        p += n;
    }
    return out;
}

QJsonValue restoreInfinities(const QJsonValue& v) {
    if (v.isDouble() && std::fabs(v.toDouble()) == std::numeric_limits<double>::max())
        return QJsonValue(std::copysign(HUGE_VAL, v.toDouble()));
    if (v.isArray()) {
        QJsonArray a;
        for (const QJsonValue& x : v.toArray()) a.append(restoreInfinities(x));
        return a;
    }
    if (v.isObject()) {
        QJsonObject o;
        const QJsonObject in = v.toObject();
        for (auto it = in.begin(); it != in.end(); ++it) o.insert(it.key(), restoreInfinities(*it));
        return o;
    }
    return v;
}

// Writes `v` compactly into `out` until `out` holds more than `budget` characters.
void write(const QJsonValue& v, QString& out, int budget) {
    if (out.size() > budget) return;
    switch (v.type()) {
        case QJsonValue::Array: {
            out += QLatin1Char('[');
            bool first = true;
            for (const QJsonValue& x : v.toArray()) {
                if (out.size() > budget) return;
                if (!first) out += QLatin1Char(',');
                first = false;
                write(x, out, budget);
            }
            out += QLatin1Char(']');
            return;
        }
        case QJsonValue::Object: {
            out += QLatin1Char('{');
            const QJsonObject o = v.toObject();
            bool first = true;
            for (auto it = o.begin(); it != o.end(); ++it) {
                if (out.size() > budget) return;
                if (!first) out += QLatin1Char(',');
                first = false;
                write(QJsonValue(it.key()), out, budget);
                out += QLatin1Char(':');
                write(*it, out, budget);
            }
            out += QLatin1Char('}');
            return;
        }
        case QJsonValue::Double:
            if (std::isinf(v.toDouble())) {
                out += v.toDouble() > 0 ? QLatin1String("Infinity") : QLatin1String("-Infinity");
                return;
            }
            break;
        case QJsonValue::String: {
            // Only the part of a long string that can show is escaped. (Each toString() of a
            // 24 MiB string is a 48 MiB copy: one is enough.)
            const QString s = v.toString();
            if (s.size() > budget) {
                const QByteArray a =
                    QJsonDocument(QJsonArray{s.left(budget)}).toJson(QJsonDocument::Compact);
                out += QString::fromUtf8(a.mid(1, a.size() - 3));  // no closing quote: it goes on
                return;
            }
            break;
        }
        default:
            break;
    }
    const QByteArray a = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
    out += QString::fromUtf8(a.mid(1, a.size() - 2));
}

}  // namespace

QJsonValue parse(const QByteArray& utf8) {
    QJsonParseError err{};
    QJsonValue v = parseOnce(utf8, err);
    if (err.error == QJsonParseError::IllegalNumber) {
        bool huge = false;
        const QByteArray clamped = clampNumbers(utf8, huge);
        v = parseOnce(clamped, err);
        // The largest double stands for the infinities; a message that also holds that very
        // number literally reads it as an infinity too, which no command notices.
        if (err.error == QJsonParseError::NoError && huge) v = restoreInfinities(v);
    }
    if (err.error != QJsonParseError::NoError)
        throw JsonError("invalid JSON: " + (err.error == QJsonParseError::GarbageAtEnd
                                                ? std::string("not a single value")
                                                : err.errorString().toStdString()));
    return v;
}

QString render(const QJsonValue& v, qint64 rawBytes, bool bareString) {
    QString text;
    if (v.isString() && bareString) {
        text = v.toString().left(kMaxLogged + 1);
    } else {
        write(v, text, kMaxLogged);
    }
    if (text.size() > kMaxLogged)
        text = text.left(kMaxLogged) + QStringLiteral("... (%1 bytes)").arg(rawBytes);
    return text;
}

}  // namespace jsonmsg
