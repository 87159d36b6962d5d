/*
 * Pins the exact JSON text that the status message builders return, down to key order, spacing and
 * escapes. Port names come from one shared table, checked first against expected text written by
 * hand and then against Python's output. The fixed and firmware messages are compared with
 * literals only.
 */
#include "bridge/server/statusmessage.h"

#include "tests/common/fixture.h"

#include <gtest/gtest.h>

namespace {

struct PortCase {
    const char* label;
    QString port;
    const char* expected;
};

const std::vector<PortCase>& portCases() {
    static const std::vector<PortCase> cases = {
        {"plain", QStringLiteral("COM5"), R"({"topic": "serial/status", "msg": "COM5"})"},
        {"slash stays", QStringLiteral("/dev/ttyUSB0"),
         R"({"topic": "serial/status", "msg": "/dev/ttyUSB0"})"},
        {"e acute, quote, backslash", QString::fromUtf8("C\xC3\xA9\"\\1"),
         R"({"topic": "serial/status", "msg": "C\u00e9\"\\1"})"},
        {"short escapes", QStringLiteral("a\nb\rc\td\be\ff"),
         R"({"topic": "serial/status", "msg": "a\nb\rc\td\be\ff"})"},
        {"other controls and DEL", QString::fromUtf8("\x01\x1f\x7f"),
         R"({"topic": "serial/status", "msg": "\u0001\u001f\u007f"})"},
        {"above U+FFFF as a surrogate pair", QString::fromUtf8("x\xF0\x9F\x98\x80"),
         R"({"topic": "serial/status", "msg": "x\ud83d\ude00"})"},
        {"upper BMP in lower-case hex", QString::fromUtf8("\xEF\xBF\xBD\xE2\x82\xAC"),
         R"({"topic": "serial/status", "msg": "\ufffd\u20ac"})"},
        {"empty", QString(), R"({"topic": "serial/status", "msg": ""})"},
    };
    return cases;
}

}  // namespace

TEST(StatusMessage, FixedMessagesAreByteExact) {
    EXPECT_EQ(statusmsg::pong(), QStringLiteral(R"({"topic": "server/ping", "msg": "pong"})"));
    // The message is a bare JSON false, so it differs from a port whose name is the text "false".
    EXPECT_EQ(statusmsg::serialGone(),
              QStringLiteral(R"({"topic": "serial/status", "msg": false})"));
}

TEST(StatusMessage, PortNamesAreEscapedExactly) {
    for (const PortCase& c : portCases()) {
        EXPECT_EQ(statusmsg::serialPort(c.port), QString::fromUtf8(c.expected)) << c.label;
    }
}

// Python's json.dumps with its default separators and ASCII output writes these messages in the
// same form; it serves as an independent oracle for the same table (fixtures.py).
TEST(StatusMessage, AgreesWithPythonJsonDumps) {
    // Leaves the expected column unused, so a mistake in the handwritten text cannot hide here.
    for (const PortCase& c : portCases()) {
        EXPECT_EQ(
            statusmsg::serialPort(c.port),
            QString::fromUtf8(fixture::output({"python3-json-dumps", {}, {}, c.port.toUtf8()})))
            << c.label;
    }
}

TEST(StatusMessage, FirmwareMessagesAreByteExact) {
    EXPECT_EQ(
        statusmsg::firmwareProgress(QStringLiteral("flash"), 3, 5),
        QStringLiteral(
            R"({"topic": "firmware/progress", "msg": {"stage": "flash", "done": 3, "total": 5}})"));
    // 4294967296 is 2^32, so a count cut to 32 bits would show as 0; a total of 0 is written as it
    // is.
    EXPECT_EQ(
        statusmsg::firmwareProgress(QStringLiteral("download"), 4294967296, 0),
        QStringLiteral(
            R"({"topic": "firmware/progress", "msg": {"stage": "download", "done": 4294967296, "total": 0}})"));
    // Quotes in a file name need the same escaping as in port names.
    EXPECT_EQ(
        statusmsg::firmwareDone(QStringLiteral("fw \"1\".bin"), QStringLiteral("0.6.2")),
        QStringLiteral(
            R"({"topic": "firmware/done", "msg": {"file": "fw \"1\".bin", "version": "0.6.2"}})"));
    EXPECT_EQ(statusmsg::firmwareError(QStringLiteral("HTTP 404\n")),
              QStringLiteral(R"({"topic": "firmware/error", "msg": "HTTP 404\n"})"));
}
