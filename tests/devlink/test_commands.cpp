// The debug protocol's commands, byte for byte, against a scripted device.
#include "tests/devlink/linkfixture.h"

#include <gtest/gtest.h>

namespace {

// Checks what each streamer command writes, returns and costs in virtual time, by running it
// against a device that only plays back prepared replies. The command table holds one row per
// case; the first test opens a fresh link for each row, runs the operation and compares bytes,
// result and elapsed time. Further tests cover argument ranges, a missing or closed port, a late
// reply, and the reading of text up to an ending. The port is opened directly, so no start
// sequence mixes into the recorded writes.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(QByteArray(text).replace(' ', ""));
}

QString words(QList<quint32> w) {
    QStringList parts;
    for (quint32 v : w) parts << QString::number(v);
    return parts.join(',');
}

// Replies are matched to writes by order alone: the device hands out the next one at each write,
// whatever was written. With an empty list the device stays silent, and a command that expects an
// answer runs into its 3 s timeout. The result is not compared when the row raises.
struct CommandRow {
    const char* label;
    std::function<QString(ZorviStreamer&)> op;
    QList<QByteArray> replies;  // one per host write
    QList<QByteArray> writes;   // every write, in order
    QString result;             // the operation's result, as text
    bool raises = false;        // raises LinkError
    double seconds = 0;         // virtual time the operation takes
    bool connected = true;
};

QString bytesText(const QByteArray& b) {
    return QString::fromLatin1(b.toHex(' '));
}

const QList<CommandRow>& commandRows() {
    using S = ZorviStreamer;
    static const QList<CommandRow> rows = {
        {"fw_version",
         [](S& s) {
             // The reply is three little-endian 32-bit words, so 00000000 05000000 00000000 reads
             // as 0, 5, 0. The request is 0x30, the opcode and a 32-bit length, here 12 for the
             // reply expected.
             auto v = s.fw_version();
             return words({v.major, v.minor, v.patch});
         },
         {hex("00000000 05000000 00000000")},
         {hex("30 80 0C 00 00 00")},
         "0,5,0"},
        {"query_status short reply",
         [](S& s) { return words({s.query_status()}); },
         {hex("01 02 03")},
         {hex("30 8D 04 00 00 00")},
         "",
         true,
         3.0},
        {"query_status",
         [](S& s) { return words({s.query_status()}); },
         {hex("01 02 00 00")},
         {hex("30 8D 04 00 00 00")},
         "513"},
        {"stop_script",
         [](S& s) {
             s.stop_script();
             return QString();
         },
         {},
         {hex("30 06 00 00 00 00")},
         ""},
        {"reset_board",
         [](S& s) {
             s.reset_board();
             return QString();
         },
         {},
         {hex("30 0C 00 00 00 00")},
         ""},
        {"enable_fb(1)",
         [](S& s) {
             // The 16-bit argument follows the header in the same write and is not counted in the
             // length field, which stays 0.
             s.enable_fb(1);
             return QString();
         },
         {},
         {hex("30 0D 00 00 00 00 01 00")},
         ""},
        {"set_attr(BRIGHTNESS, -2)",
         [](S& s) {
             // Attribute and value are both signed 16-bit little-endian: 1 becomes 01 00 and -2
             // becomes FE FF. As with enable_fb, the length stays 0.
             s.set_attr(S::ATTR_BRIGHTNESS, -2);
             return QString();
         },
         {},
         {hex("30 0B 00 00 00 00 01 00 FE FF")},
         ""},
        {"get_attr answered",
         [](S& s) { return bytesText(s.get_attr(S::ATTR_SATURATION)); },
         {hex("7F")},
         {hex("30 8A 01 00 00 00 02 00")},
         "7f"},
        {"get_attr unanswered",
         [](S& s) { return bytesText(s.get_attr(S::ATTR_SATURATION)); },
         {},
         {hex("30 8A 01 00 00 00 02 00")},
         "",
         false,
         3.0},
        {"exec_script two-byte character",
         [](S& s) {
             // The length counts UTF-8 bytes, not characters: 6 for the opening part, 2 for the
             // accented letter, 1 for the bracket and 2 spaces make 11, or 0x0B. The trailing
             // spaces are sent as they are, in a second write after the header.
             s.exec_script(QStringLiteral("print(\u00e9)  "));
             return QString();
         },
         {},
         {hex("30 05 0B 00 00 00"), QStringLiteral("print(\u00e9)  ").toUtf8()},
         ""},
        {"exec_script empty",
         [](S& s) {
             // With no bytes to send there is no second write, only the header with length 0.
             s.exec_script(QString());
             return QString();
         },
         {},
         {hex("30 05 00 00 00 00")},
         ""},
        {"save_template",
         [](S& s) {
             // Four 32-bit numbers and a one-byte path: 4 * 4 + 1 = 17, or 0x11.
             s.save_template(1, 2, 3, 4, "a");
             return QString();
         },
         {},
         {hex("30 08 11 00 00 00"), hex("01000000 02000000 03000000 04000000 61")},
         ""},
        {"save_descriptor",
         [](S& s) {
             // The same four numbers as in save_template, but 16 bits wide here: 4 * 2 + 1 = 9.
             s.save_descriptor(1, 2, 3, 4, "a");
             return QString();
         },
         {},
         {hex("30 09 09 00 00 00"), hex("0100 0200 0300 0400 61")},
         ""},
        {"arch_str first byte zero",
         [](S& s) { return QString::fromLatin1(s.arch_str()); },
         {QByteArray(1, '\0') + QByteArray(63, 'K')},
         {hex("30 83 40 00 00 00")},
         ""},
        {"arch_str ended by zero",
         [](S& s) { return QString::fromLatin1(s.arch_str()); },
         {QByteArray("K210") + QByteArray(60, '\0')},
         {hex("30 83 40 00 00 00")},
         "K210"},
        {"arch_str without zero",
         [](S& s) { return QString::fromLatin1(s.arch_str()); },
         {QByteArray(64, 'K')},
         {hex("30 83 40 00 00 00")},
         QString(64, 'K')},
        {"tx_dump empty buffer",
         [](S& s) {
             // The buffer length is asked for first; when it is 0, no request for the contents
             // follows.
             auto d = s.tx_dump();
             return d ? bytesText(*d) : QStringLiteral("none");
         },
         {hex("00000000")},
         {hex("30 8E 04 00 00 00")},
         "none"},
        {"tx_dump three bytes",
         [](S& s) {
             // The length from the first reply goes into the second request, which asks for
             // exactly those 3 bytes.
             auto d = s.tx_dump();
             return d ? bytesText(*d) : QStringLiteral("none");
         },
         {hex("03000000"), "abc"},
         {hex("30 8E 04 00 00 00"), hex("30 8F 03 00 00 00")},
         "61 62 63"},
        {"tx_dump not connected",
         [](S& s) {
             // The prepared reply stays unused: without the connected flag nothing is written,
             // even though the port is open.
             auto d = s.tx_dump();
             return d ? bytesText(*d) : QStringLiteral("none");
         },
         {hex("03000000")},
         {},
         "none",
         false,
         0,
         false},
        {"tx_buf arrives short",
         [](S& s) { return bytesText(s.tx_buf(4)); },
         {"ab"},
         {hex("30 8F 04 00 00 00")},
         "61 62",
         false,
         3.0},
        {"bootloader_start true",
         [](S& s) { return QString::number(s.bootloader_start()); },
         {hex("01 00 CD AB")},
         {hex("01 00 CD AB")},
         "1"},
        {"bootloader_start false",
         [](S& s) { return QString::number(s.bootloader_start()); },
         {hex("02 00 CD AB")},
         {hex("01 00 CD AB")},
         "0"},
        {"bootloader_start short",
         [](S& s) { return QString::number(s.bootloader_start()); },
         {hex("01 00 CD")},
         {hex("01 00 CD AB")},
         "",
         true,
         3.0},
        {"bootloader_reset",
         [](S& s) {
             // Bootloader commands do not use the 0x30 header. They begin with a 16-bit command
             // number followed by the bytes CD AB.
             s.bootloader_reset();
             return QString();
         },
         {},
         {hex("02 00 CD AB")},
         ""},
        {"flash_erase(3)",
         [](S& s) {
             // The argument follows the command as an unsigned 32-bit little-endian word, in the
             // same write.
             s.flash_erase(3);
             return QString();
         },
         {},
         {hex("04 00 CD AB 03 00 00 00")},
         ""},
        {"flash_write",
         [](S& s) {
             // The data comes straight after the command with no length field.
             s.flash_write("xy");
             return QString();
         },
         {},
         {hex("08 00 CD AB 78 79")},
         ""},
    };
    return rows;
}

}  // namespace

TEST(DebugCommands, EveryCommandWritesAndReadsExactlyItsBytes) {
    for (const CommandRow& row : commandRows()) {
        SCOPED_TRACE(row.label);
        ScriptedDevice dev;
        dev.replies.assign(row.replies.begin(), row.replies.end());
        LinkFixture link(&dev);
        link.openDirect(row.connected);
        const double t0 = link.clock.now();
        QString result;
        bool raised = false;
        try {
            // Only LinkError is caught, so an exception of another type fails the row instead of
            // passing for the expected one.
            result = row.op(link.streamer);
        } catch (const LinkError&) {
            raised = true;
        }
        EXPECT_EQ(raised, row.raises);
        if (!row.raises) {
            EXPECT_EQ(result, row.result);
        }
        EXPECT_EQ(link.writes(), row.writes);
        // Time moves only on the virtual clock, so a command that waits for no reply takes exactly
        // 0 and a short reply costs the full 3 s read timeout.
        EXPECT_NEAR(link.clock.now() - t0, row.seconds, 1e-6);
    }
}

TEST(DebugCommands, ArgumentsOutOfRangeAreRefusedBeforeAnythingIsWritten) {
    using S = ZorviStreamer;
    // Most values lie one step outside their field, such as 32768 for int16 or 65536 for uint16,
    // so a bound that is off by one shows.
    const QList<QPair<const char*, std::function<void(S&)>>> rows = {
        {"set_attr attr above int16", [](S& s) { s.set_attr(32768, 0); }},
        {"set_attr value below int16", [](S& s) { s.set_attr(1, -32769); }},
        {"get_attr attr below int16", [](S& s) { s.get_attr(-32769); }},
        {"enable_fb negative", [](S& s) { s.enable_fb(-1); }},
        {"enable_fb above uint16", [](S& s) { s.enable_fb(65536); }},
        {"save_template negative", [](S& s) { s.save_template(-1, 0, 0, 0, "p"); }},
        {"save_template above uint32", [](S& s) { s.save_template(0, 0, 0, 0x100000000LL, "p"); }},
        {"save_descriptor above uint16", [](S& s) { s.save_descriptor(0, 65536, 0, 0, "p"); }},
        {"tx_buf negative", [](S& s) { s.tx_buf(-1); }},
        {"flash_erase above uint32", [](S& s) { s.flash_erase(0x100000000LL); }},
        {"flash_erase negative", [](S& s) { s.flash_erase(-3); }},
    };
    for (const auto& [label, op] : rows) {
        SCOPED_TRACE(label);
        ScriptedDevice dev;
        LinkFixture link(&dev);
        link.openDirect();
        EXPECT_THROW(op(link.streamer), LinkError);
        // The whole port must be untouched: a header sent before the check would leave the board
        // waiting for the rest of a message.
        EXPECT_TRUE(link.bus.written(link.name).isEmpty());
    }
    // The edges of each field are accepted.
    ScriptedDevice dev;
    LinkFixture link(&dev);
    link.openDirect();
    // The int16 limits appear on the wire as 00 80 and FF 7F.
    link.streamer.set_attr(-32768, 32767);
    link.streamer.enable_fb(65535);
    link.streamer.flash_erase(0xFFFFFFFFLL);
    EXPECT_EQ(link.writes(),
              (QList<QByteArray>{hex("30 0B 00 00 00 00 00 80 FF 7F"),
                                 hex("30 0D 00 00 00 00 FF FF"), hex("04 00 CD AB FF FF FF FF")}));
}

TEST(DebugCommands, WithoutAnOpenPortNothingIsSent) {
    ScriptedDevice dev;
    LinkFixture link(&dev);
    EXPECT_THROW(link.streamer.stop_script(), LinkError);  // no port object
    link.streamer.serial = link.bus.create(link.name);     // a port object, never opened
    EXPECT_THROW(link.streamer.fw_version(), LinkError);
    EXPECT_THROW(link.streamer.bootloader_reset(), LinkError);
    EXPECT_THROW(link.streamer.write_buf_file("a.txt", "x"), LinkError);
    EXPECT_TRUE(link.bus.written(link.name).isEmpty());
}

TEST(DebugCommands, ALateReplyIsReadAsTheStartOfTheNextOne) {
    ScriptedDevice dev;
    // Longer than the 3 s read timeout, so the reply to the first request is still on its way when
    // the second one is written.
    dev.delay = 3.5;
    dev.replies = {hex("05000000"), hex("00000000")};
    LinkFixture link(&dev);
    link.openDirect();
    EXPECT_THROW(link.streamer.query_status(), LinkError);
    EXPECT_NEAR(link.clock.now(), 3.0, 1e-6);
    // Nothing resynchronises: the status word is taken as the buffer length.
    EXPECT_EQ(link.streamer.tx_buf_len(), 5u);
}

namespace {

// Sends prepared text at given times after the port opens.
class Talker : public Device {
  public:
    QList<QPair<double, QByteArray>> lines;
    // Times count from the opening of the port; at virtual time 0 they are also the clock's own
    // values.
    void opened() override {
        // Plain pairs, not a structured binding: clang 14 cannot capture bindings in a lambda.
        for (const auto& line : lines) {
            const QByteArray text = line.second;
            wire()->after(line.first, [this, text] { wire()->send(text); });
        }
    }
    // The text depends on time alone, so whatever the host writes is ignored.
    void received(const QByteArray&) override {}
};

}  // namespace

TEST(TextWait, EndsAtTheEndingOnAQuietPollOrAtTheQuietLimit) {
    struct Row {
        const char* label;
        QList<QPair<double, QByteArray>> lines;
        double quietLimit;
        QByteArray result;
        double seconds;
    };
    // The final quiet poll ends the call without another 0.1 s pause, so a limit of 1.0 costs 0.9
    // s and 0.5 costs 0.4 s. In the row with a pause, the text sent at 0.25 s is picked up by the
    // poll at 0.3 s, and 0.010 s more confirms that nothing follows the ending. An ending with
    // text after it does not count, so that row waits out the limit.
    const QList<Row> rows = {
        // First read: 3 s for fewer than 4 bytes, then 10 quiet polls per second of the limit.
        {"silence", {}, 1.0, "", 3.0 + 0.9},
        {"ending right away", {{0, "hello ok"}}, 1.0, "hello ok", 0.010},
        {"ending not last", {{0, "ok then"}}, 1.0, "ok then", 0.010 + 0.9},
        {"ending after a pause", {{0, "wait"}, {0.25, " ok"}}, 10.0, "wait ok", 0.3 + 0.010},
        {"half a second of quiet", {{0, "none"}}, 0.5, "none", 0.4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        Talker talker;
        talker.lines = row.lines;
        LinkFixture link(&talker);
        link.openDirect();
        EXPECT_EQ(link.streamer.read_until(4, "ok", row.quietLimit), row.result);
        EXPECT_NEAR(link.clock.now(), row.seconds, 1e-6);
    }
    Talker talker;
    // The prompt and its trailing space are the last bytes sent.
    talker.lines = {{0, "x >>> "}};
    LinkFixture link(&talker);
    link.openDirect();
    EXPECT_TRUE(link.streamer.waitReady(4));
}
