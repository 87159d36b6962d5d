#pragma once

#include <QString>

// The bridge's JSON status messages, written by hand so that their text is byte-exact:
// {"topic": ..., "msg": ...} with ", " and ": " as separators and ASCII-only escapes.
namespace statusmsg {

// `text` as a JSON string literal, quotes included: \" \\ \n \r \t \b \f, \u00XX for other
// control characters, \uXXXX (lower-case hex, surrogate pairs above U+FFFF) for anything
// outside ASCII; "/" stays as it is.
QString quoted(const QString& text);

// {"topic": "serial/status", "msg": "<port>"}
QString serialPort(const QString& port);
// {"topic": "serial/status", "msg": false}
QString serialGone();
// {"topic": "server/ping", "msg": "pong"}
QString pong();
// {"topic": "firmware/progress", "msg": {"stage": "<stage>", "done": N, "total": M}}
QString firmwareProgress(const QString& stage, qint64 done, qint64 total);
// {"topic": "firmware/done", "msg": {"file": "<file name>", "version": "<version>"}}
QString firmwareDone(const QString& fileName, const QString& version);
// {"topic": "firmware/error", "msg": "<reason>"}
QString firmwareError(const QString& reason);

}  // namespace statusmsg
