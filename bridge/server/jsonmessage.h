#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>

#include <stdexcept>

// Reading a client's message and showing it in the log.
namespace jsonmsg {

// A message that is not valid JSON; what() is the description.
class JsonError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Longest rendering of a message in the log, in characters.
constexpr int kMaxLogged = 1000;

// Parses `utf8` as one JSON value of any kind (not only objects and arrays). A number beyond
// the range of a double is read as an infinity of its sign and one too small as zero, as JSON
// allows numbers of any size. Throws JsonError for anything that is not valid JSON.
QJsonValue parse(const QByteArray& utf8);

// `v` in compact JSON for the log, at most kMaxLogged characters of it; when it is longer,
// "... (N bytes)" follows with the size `rawBytes` of the message as received. Only as much
// of `v` is written as the cut keeps, so a message of megabytes costs no more than a short one.
// Infinities read as Infinity and -Infinity. A string is shown bare when `bareString`.
QString render(const QJsonValue& v, qint64 rawBytes, bool bareString = false);

}  // namespace jsonmsg
