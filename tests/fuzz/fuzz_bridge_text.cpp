// The bridge's small text codecs. Holds that
//   - Base64 text is accepted exactly when, once characters outside the alphabet are dropped,
//     it is whole groups of four with at most two "=" at its very end, and then decodes to what
//     Qt's lenient decoder gives;
//   - a quoted status text is pure printable ASCII, keeps "/" as it is, and reads back through
//     a JSON parser as the original text.
#include "bridge/server/statusmessage.h"
#include "bridge/server/strictbase64.h"
#include "tests/fuzz/fuzzcheck.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <fuzzer/FuzzedDataProvider.h>

namespace {

bool alphabet(QChar c) {
    const ushort u = c.unicode();
    return (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '+' ||
           u == '/' || u == '=';
}

void base64(const QString& text) {
    QByteArray kept;
    for (const QChar c : text)
        if (alphabet(c)) kept += char(c.unicode());
    const int firstPad = kept.indexOf('=');
    const int pads = firstPad < 0 ? 0 : kept.size() - firstPad;
    const bool valid = kept.size() % 4 == 0 && pads <= 2 &&
                       (firstPad < 0 || kept.mid(firstPad) == QByteArray(pads, '='));
    try {
        const QByteArray decoded = decodeBase64Strict(text);
        FUZZ_CHECK(valid, "accepted: %s", kept.constData());
        FUZZ_CHECK(decoded == QByteArray::fromBase64(kept), "decoded differently: %s",
                   kept.constData());
    } catch (const Base64Error&) {
        FUZZ_CHECK(!valid, "refused: %s", kept.constData());
    }
}

void quoting(const QString& text) {
    const QString q = statusmsg::quoted(text);
    for (const QChar c : q)
        FUZZ_CHECK(c.unicode() >= 0x20 && c.unicode() < 0x7F, "character %04x in the output",
                   c.unicode());
    FUZZ_CHECK(q.count(QLatin1Char('/')) == text.count(QLatin1Char('/')), "a slash was escaped");
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson("[" + q.toUtf8() + "]", &error);
    FUZZ_CHECK(error.error == QJsonParseError::NoError, "not JSON: %s", qPrintable(q));
    FUZZ_CHECK(doc.array().at(0).toString() == text, "read back differently: %s", qPrintable(q));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool quote = in.ConsumeBool();
    const std::string bytes = in.ConsumeRemainingBytesAsString();
    // Decoding fuzzed bytes as UTF-8 gives well-formed text (bad sequences become U+FFFD), as
    // every text the bridge quotes or decodes is.
    const QString text = QString::fromUtf8(bytes.data(), int(bytes.size()));
    if (quote)
        quoting(text);
    else
        base64(text);
    return 0;
}
