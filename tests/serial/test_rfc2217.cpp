// The Telnet / COM-PORT-OPTION client: the session on tables of byte sequences, and the port
// against a small port server written here from RFC 854/855/2217 (not from the client's code).

#include "serial/rfc2217port.h"
#include "serial/rfc2217session.h"
#include "serial/systemports.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

// Takes int so that codes above 127 can be listed without a narrowing error where char is signed;
// the cast keeps the low eight bits, so 255 becomes the byte 0xFF.
QByteArray bytes(std::initializer_list<int> list) {
    QByteArray out;
    for (int b : list) out.append(char(b));
    return out;
}

enum : int { SE = 240, SB = 250, WILL = 251, WONT = 252, DO = 253, DONT = 254, IAC = 255 };
// Option numbers that follow a verb. CPO is also the first byte inside each COM-PORT
// subnegotiation.
enum : int { BINARY = 0, ECHO = 1, SGA = 3, CPO = 44 };

// One session's input and the state it must end in. A row that leaves out the trailing fields
// still checks them: the option neither accepted nor refused, and both states 0.
struct SessionRow {
    const char* label;
    QList<QByteArray> chunks;  // fed one receive() call each
    QByteArray data;           // data bytes expected out of all chunks
    QByteArray replies;        // answers the session owes afterwards
    bool accepted = false;
    bool refused = false;
    quint8 modemState = 0;
    quint8 lineState = 0;
};

}  // namespace

TEST(Rfc2217Session, GreetingAsksForBinarySgaAndComPortOption) {
    rfc2217::Session s;
    EXPECT_EQ(s.greeting(), bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA,
                                   IAC, WILL, CPO}));
    // Asking is not agreement: both flags wait for the server's DO or DONT.
    EXPECT_FALSE(s.comPortAccepted());
    EXPECT_FALSE(s.comPortRefused());
}

TEST(Rfc2217Session, ByteSequenceTable) {
    // An answer carries the command's code plus 100, so 101 answers command 1. Its value is four
    // bytes, high byte first: 00 16 E3 60 is 1500000.
    const QByteArray baudAnswer = bytes({IAC, SB, CPO, 101, 0, 0x16, 0xE3, 0x60, IAC, SE});
    // Several rows cut the input inside a command or a doubled byte. In the run of 0xFF, five
    // bytes and then one make three pairs, so the odd fifth byte has to be held until the next
    // call. The last row cuts the rate answer after the first byte of its value.
    const SessionRow rows[] = {
        {"plain data passes", {"abc"}, "abc", {}},
        {"doubled IAC is one 0xFF data byte", {bytes({1, IAC, IAC, 2})}, bytes({1, 0xFF, 2}), {}},
        {"doubled IAC split between reads",
         {bytes({1, IAC}), bytes({IAC, 2})},
         bytes({1, 0xFF, 2}),
         {}},
        {"run of 0xFF",
         {bytes({IAC, IAC, IAC, IAC, IAC}), bytes({IAC})},
         bytes({0xFF, 0xFF, 0xFF}),
         {}},
        {"modem-state notification between data bytes",
         {bytes({'x', IAC, SB, CPO, 107, 0x30, IAC, SE, 'y'})},
         "xy",
         {},
         false,
         false,
         0x30},
        {"line-state notification split in every place",
         {bytes({'a', IAC}), bytes({SB}), bytes({CPO, 106}), bytes({0x60, IAC}), bytes({SE, 'b'})},
         "ab",
         {},
         false,
         false,
         0,
         0x60},
        {"0xFF inside a notification is doubled there too",
         {bytes({IAC, SB, CPO, 107, IAC, IAC, IAC, SE, 'z'})},
         "z",
         {},
         false,
         false,
         0xFF},
        {"server takes up COM-PORT-OPTION", {bytes({IAC, DO, CPO})}, {}, {}, true},
        {"server refuses COM-PORT-OPTION", {bytes({IAC, DONT, CPO})}, {}, {}, false, true},
        {"agreements we asked for need no answer",
         {bytes({IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA})},
         {},
         {}},
        {"unknown option offered by the server is refused",
         {bytes({IAC, WILL, 24})},
         {},
         bytes({IAC, DONT, 24})},
        {"unknown option asked of us is refused",
         {bytes({IAC, DO, 31, 'k'})},
         "k",
         bytes({IAC, WONT, 31})},
        {"server echo is refused", {bytes({IAC, WILL, ECHO})}, {}, bytes({IAC, DONT, ECHO})},
        {"server dropping binary after agreeing is acknowledged",
         {bytes({IAC, WILL, BINARY, IAC, WONT, BINARY})},
         {},
         bytes({IAC, DONT, BINARY})},
        {"DONT for an option never on needs no answer", {bytes({IAC, DONT, ECHO})}, {}, {}},
        {"one-byte commands are dropped", {bytes({'a', IAC, 241, 'b', IAC, 249})}, "ab", {}},
        {"command inside an unfinished subnegotiation ends it",
         {bytes({IAC, SB, CPO, 107, 5, IAC, WILL, 24, 'q'})},
         "q",
         bytes({IAC, DONT, 24})},
        {"ser2net's opening",
         {bytes({IAC,  WILL, SGA, IAC,    DO,  SGA,  IAC,    WILL, ECHO, IAC, DONT,
                 ECHO, IAC,  DO,  BINARY, IAC, WILL, BINARY, IAC,  DO,   CPO})},
         {},
         bytes({IAC, DONT, ECHO}),
         true},
        {"rate answer does not leak", {baudAnswer.left(5), baudAnswer.mid(5) + "ok"}, "ok", {}},
    };
    for (const SessionRow& row : rows) {
        SCOPED_TRACE(row.label);
        rfc2217::Session s;
        QByteArray data;
        for (const QByteArray& c : row.chunks) data += s.receive(c);
        // Compared as hex text so that a failure prints control bytes and 0xFF legibly.
        EXPECT_EQ(data.toHex().toStdString(), row.data.toHex().toStdString());
        // Taken once, after the last chunk, so replies owed for earlier chunks must have been
        // kept.
        EXPECT_EQ(s.takeReplies().toHex().toStdString(), row.replies.toHex().toStdString());
        EXPECT_EQ(s.comPortAccepted(), row.accepted);
        EXPECT_EQ(s.comPortRefused(), row.refused);
        EXPECT_EQ(s.modemState(), row.modemState);
        EXPECT_EQ(s.lineState(), row.lineState);
    }
}

TEST(Rfc2217Session, AnswersAreCountedPerCommandWithTheirValues) {
    rfc2217::Session s;
    // This stops one byte short of the value and has no IAC SE, so it must not count yet. The next
    // call completes it and brings a whole second answer, 112, for command 12.
    s.receive(bytes({IAC, SB, CPO, 101, 0, 0x16, 0xE3}));
    EXPECT_EQ(s.answers(rfc2217::SET_BAUDRATE), 0u);
    s.receive(bytes({0x60, IAC, SE, IAC, SB, CPO, 112, 1, IAC, SE}));
    EXPECT_EQ(s.answers(rfc2217::SET_BAUDRATE), 1u);
    EXPECT_EQ(s.lastAnswer(rfc2217::SET_BAUDRATE), bytes({0, 0x16, 0xE3, 0x60}));
    EXPECT_EQ(s.answers(rfc2217::PURGE_DATA), 1u);
    // An oversized subnegotiation is read past whole and counts for nothing.
    s.receive(bytes({IAC, SB, CPO, 101}) + QByteArray(1000, 'x') + bytes({IAC, SE}) + "d");
    EXPECT_EQ(s.answers(rfc2217::SET_BAUDRATE), 1u);
}

TEST(Rfc2217Session, CommandsAreFramedAndEscaped) {
    // 115200 is 0x0001C200, hence the value bytes 0, 1, 0xC2, 0.
    EXPECT_EQ(rfc2217::setBaudRate(115200), bytes({IAC, SB, CPO, 1, 0, 1, 0xC2, 0, IAC, SE}));
    // 0x0000FFFF baud: the rate's own 0xFF bytes are doubled.
    EXPECT_EQ(rfc2217::setBaudRate(0xFFFF),
              bytes({IAC, SB, CPO, 1, 0, 0, IAC, IAC, IAC, IAC, IAC, SE}));
    EXPECT_EQ(rfc2217::escape(bytes({IAC, 1, IAC})), bytes({IAC, IAC, 1, IAC, IAC}));
    EXPECT_EQ(rfc2217::escape("plain"), QByteArray("plain"));
}

namespace {

// A port server for one client, written from the RFCs: it answers the options as configured,
// confirms settings, echoes data (doubled again) with a modem-state notification in the middle
// of every echo, and records the undoubled data and the COM-PORT commands it got.
class MiniServer : public QObject {
  public:
    // Accept answers the client's offer with DO, Refuse with DONT. Silent sends nothing, so the
    // client has to conclude by itself that the option was not taken up.
    enum class ComPort { Accept, Refuse, Silent };
    ComPort comPort = ComPort::Accept;
    // When false, a rate command is still recorded but gets no answer.
    bool confirmRates = true;
    qint32 rateAnswerOverride = 0;  // answer this rate instead of the one asked
    // A negative value turns this off. The count is of undoubled bytes since the start and is
    // tested after the echo is written, so the last bytes still go out before the close.
    int dropAfterData = -1;         // close the connection after this many data bytes
    QByteArray hangUpSaying;        // after taking up the option, send this text and hang up

    // Listening starts here, so port() is valid as soon as the constructor returns. The QTcpServer
    // is a child of this object and therefore moves along with it in moveToThread().
    MiniServer() : server_(new QTcpServer(this)) {
        server_->listen(QHostAddress::LocalHost, 0);
        connect(server_, &QTcpServer::newConnection, this, [this] {
            client_ = server_->nextPendingConnection();
            connect(client_, &QTcpSocket::readyRead, this, [this] { onData(); });
        });
    }
    quint16 port() const { return server_->serverPort(); }

    // Called from the test's thread while onData() appends on the server's, hence the lock and the
    // returned copy.
    QByteArray data() const {
        QMutexLocker l(&mutex_);
        return data_;
    }
    QList<QByteArray> commands() const {
        QMutexLocker l(&mutex_);
        return commands_;
    }

  private:
    // Splits buffer_ into data bytes and Telnet commands. When a command is incomplete the loop
    // stops with i at its IAC, and the tail stays in buffer_ for the next readyRead. For example,
    // 'a' followed by a lone 255 echoes the 'a' and keeps the 255.
    void onData() {
        buffer_ += client_->readAll();
        QByteArray echo;
        int i = 0;
        while (i < buffer_.size()) {
            const quint8 c = quint8(buffer_[i]);
            if (c != IAC) {
                echo.append(char(c));
                ++i;
                continue;
            }
            if (i + 1 >= buffer_.size()) break;
            const quint8 verb = quint8(buffer_[i + 1]);
            if (verb == IAC) {
                echo.append(char(IAC));
                i += 2;
            } else if (verb == SB) {
                const int end = buffer_.indexOf(bytes({IAC, SE}), i + 2);
                if (end < 0) break;
                QByteArray body = buffer_.mid(i + 2, end - i - 2);
                // Undoubled before it is recorded, so tests compare plain values.
                body.replace(bytes({IAC, IAC}), bytes({IAC}));
                command(body);
                i = end + 2;
            } else {
                if (i + 2 >= buffer_.size()) break;
                const quint8 option = quint8(buffer_[i + 2]);
                // Other options are skipped without a reply; the client opens even though its
                // binary and go-ahead requests go unanswered here.
                if (verb == WILL && option == CPO && comPort != ComPort::Silent)
                    client_->write(bytes({IAC, comPort == ComPort::Accept ? DO : DONT, CPO}));
                // The option has been answered by now, so the client sees a server that agrees and
                // then leaves. disconnectFromHost() sends the pending text before it closes.
                if (verb == WILL && option == CPO && !hangUpSaying.isEmpty()) {
                    client_->write(hangUpSaying);
                    client_->disconnectFromHost();
                    return;
                }
                i += 3;
            }
        }
        buffer_.remove(0, i);
        // Input made up of commands alone gets no echo and therefore no modem-state notification.
        if (echo.isEmpty()) return;
        {
            // The lock must end with this block: data() below takes the same mutex, which is not
            // recursive, and would deadlock.
            QMutexLocker l(&mutex_);
            data_ += echo;
        }
        // Halved before doubling, so that the notification cannot land inside a doubled pair. Data
        // 1, 255, 2 doubled first would be 1, 255, 255, 2, and its middle lies between the two
        // 255s.
        QByteArray first = echo.left(echo.size() / 2);
        QByteArray second = echo.mid(echo.size() / 2);
        first.replace(bytes({IAC}), bytes({IAC, IAC}));
        second.replace(bytes({IAC}), bytes({IAC, IAC}));
        client_->write(first + bytes({IAC, SB, CPO, 107, 0x11, IAC, SE}) + second);
        if (dropAfterData >= 0 && data().size() >= dropAfterData) client_->disconnectFromHost();
    }

    // Records the body before deciding on an answer, so commands left unanswered still show up in
    // commands(). Settings other than the rate are confirmed by sending their own value back.
    void command(const QByteArray& body) {
        {
            QMutexLocker l(&mutex_);
            commands_.append(body);
        }
        if (body.size() < 2 || quint8(body[0]) != CPO) return;
        const quint8 code = quint8(body[1]);
        QByteArray value = body.mid(2);
        if (code == 1 && !confirmRates) return;
        // The false rate replaces the client's value in the usual four-byte layout: 921600 is
        // 0x0E1000, sent as 0, 0x0E, 0x10, 0.
        if (code == 1 && rateAnswerOverride)
            value = bytes({0, (rateAnswerOverride >> 16) & 0xFF, (rateAnswerOverride >> 8) & 0xFF,
                           rateAnswerOverride & 0xFF});
        if (code == 5) return;  // like ser2net on a pseudo-terminal: no answer to line changes
        QByteArray answer = bytes({IAC, SB, CPO, code + 100});
        QByteArray v = value;
        // The value was undoubled on the way in, so its 0xFF bytes need doubling again on the way
        // out.
        v.replace(bytes({IAC}), bytes({IAC, IAC}));
        client_->write(answer + v + bytes({IAC, SE}));
    }

    QTcpServer* server_;
    // Null until a client connects. The socket is a child of server_ and is deleted with it.
    QTcpSocket* client_ = nullptr;
    QByteArray buffer_;
    // Guards data_ and commands_, which the test reads from its own thread; buffer_ and client_
    // are used on the server's thread alone.
    mutable QMutex mutex_;
    QByteArray data_;
    QList<QByteArray> commands_;
};

// Runs a MiniServer on a thread of its own, configured before it starts.
struct ServerThread {
    MiniServer* server;
    QThread thread;
    // The configure function runs before the thread starts, so the plain fields it sets need no
    // lock. The move also has to come from the thread that made the object.
    explicit ServerThread(const std::function<void(MiniServer&)>& configure = {}) {
        server = new MiniServer;
        if (configure) configure(*server);
        server->moveToThread(&thread);
        thread.start();
    }
    ~ServerThread() {
        // Deletes the server on the thread its sockets belong to and waits for that. It must come
        // before quit(): the call needs a running event loop, and without one it would block for
        // good.
        QMetaObject::invokeMethod(
            server, [this] { delete server; }, Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
    }
    QString url() const { return QStringLiteral("rfc2217://127.0.0.1:%1").arg(server->port()); }
};

// Builds a command as MiniServer records it: option, code and undoubled value, without the IAC SB
// and IAC SE around them.
QByteArray cmd(int code, std::initializer_list<int> value) {
    return bytes({CPO, code}) + bytes(value);
}

class Rfc2217PortTest : public testing::Test {
  protected:
    // Declared before app because QCoreApplication keeps a reference to it, so it has to outlive
    // the application object.
    int argc = 0;
    QCoreApplication app{argc, nullptr};
    VirtualClock clock;
};

}  // namespace

TEST_F(Rfc2217PortTest, OpensWithConfirmedSettingsAndCarriesEveryByteValue) {
    ServerThread s;
    // The SystemPorts object is a temporary that ends with this statement, so the port may not
    // depend on it. The cast below checks that the URL's scheme selected the Telnet client.
    auto port = SystemPorts(clock).create(s.url());
    ASSERT_TRUE(dynamic_cast<Rfc2217Port*>(port.get()));
    // Set before opening, so it has to appear among the opening commands, as the value 9.
    port->setDtr(false);
    port->open();
    EXPECT_TRUE(port->hasModemLines());
    QByteArray all;
    for (int i = 0; i < 256; ++i) all.append(char(i));
    // A long run of 0xFF crosses the line doubled both ways, and the server's notification falls
    // in the middle of the echo; neither may show in the data read.
    all += QByteArray(300, '\xff');
    port->write(all);
    EXPECT_EQ(port->read(all.size(), 5.0).toHex(), all.toHex());
    EXPECT_EQ(s.server->data(), all);

    port->setBaudRate(1500000);
    port->setRts(false);
    port->discardInput();
    port->discardOutput();
    // Empty because the answers to the rate and purge commands are not data.
    EXPECT_EQ(port->read(1, 0.05), QByteArray());
    EXPECT_EQ(port->baudRate(), 1500000);
    // The first six are sent by open(): 115200 baud, 8 data bits, no parity, one stop bit, DTR
    // off, RTS on. The rest follow the calls above in order: the new rate, RTS off, then a purge
    // of the receive and of the transmit buffer.
    const QList<QByteArray> expected = {
        cmd(1, {0, 1, 0xC2, 0}),
        cmd(2, {8}),
        cmd(3, {1}),
        cmd(4, {1}),
        cmd(5, {9}),
        cmd(5, {11}),
        cmd(1, {0, 0x16, 0xE3, 0x60}),
        cmd(5, {12}),
        cmd(12, {1}),
        cmd(12, {2}),
    };
    // The server records on its own thread, so the last commands may not have arrived yet. This
    // waits up to 100 times 10 ms, and the comparison then reports whatever is missing.
    for (int attempt = 0; attempt < 100 && s.server->commands().size() < expected.size(); ++attempt)
        QThread::msleep(10);
    EXPECT_EQ(s.server->commands(), expected);
}

TEST_F(Rfc2217PortTest, RateTheServerDoesNotConfirmIsAnErrorNamingItAfterTheBound) {
    ServerThread s([](MiniServer& m) { m.confirmRates = false; });
    Rfc2217Port port(s.url(), clock);
    port.setBaudRate(1500000);
    const double start = clock.now();
    try {
        port.open();
        FAIL() << "opened without a confirmed rate";
    } catch (const SerialError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "port " + s.url().toStdString() +
                      ": the port server did not confirm the rate of 1500000 baud within 3 s");
    }
    EXPECT_GE(clock.now() - start, Rfc2217Port::kConfirmSeconds);
    // The half second of slack has to cover connecting and agreeing on the option as well as the
    // wait for the rate.
    EXPECT_LT(clock.now() - start, Rfc2217Port::kConfirmSeconds + 0.5);
    EXPECT_FALSE(port.isOpen());
}

TEST_F(Rfc2217PortTest, RateAnsweredWithAnotherRateIsAnError) {
    ServerThread s([](MiniServer& m) { m.rateAnswerOverride = 921600; });
    Rfc2217Port port(s.url(), clock);
    port.setBaudRate(1500000);
    // The inner handler checks the text and the outer macro the type, so the exception has to be
    // thrown on; swallowed there, it would count as not thrown.
    EXPECT_THROW(
        {
            try {
                port.open();
            } catch (const SerialError& e) {
                EXPECT_STREQ(e.what(), qPrintable("port " + s.url() +
                                                  ": the port server set 921600 baud when asked "
                                                  "for the rate of 1500000 baud"));
                throw;
            }
        },
        SerialError);
}

TEST_F(Rfc2217PortTest, ServerWithoutComPortOptionIsNamedARawPort) {
    struct Row {
        MiniServer::ComPort mode;
        const char* says;
    } rows[] = {{MiniServer::ComPort::Refuse, "refused"},
                {MiniServer::ComPort::Silent, "did not take up"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.says);
        // Capturing the row by reference is fine here because the function runs inside the
        // constructor.
        ServerThread s([&](MiniServer& m) { m.comPort = row.mode; });
        Rfc2217Port port(s.url(), clock);
        try {
            port.open();
            ADD_FAILURE() << "opened";
        } catch (const SerialError& e) {
            // Both cases share one message apart from the words in the row. The suggested address
            // keeps the host and port and changes the scheme.
            EXPECT_EQ(QString::fromUtf8(e.what()),
                      QStringLiteral("could not open port %1: the server %2 serial port control "
                                     "(RFC 2217 COM-PORT-OPTION); if it is a raw TCP port, use "
                                     "socket://127.0.0.1:%3")
                          .arg(s.url(), row.says)
                          .arg(s.server->port()));
        }
    }
}

TEST_F(Rfc2217PortTest, NoServerAndBadNamesAreSerialErrors) {
    // Relies on nothing listening on loopback port 1.
    Rfc2217Port none("rfc2217://127.0.0.1:1", clock);
    try {
        none.open();
        FAIL() << "opened";
    } catch (const SerialError& e) {
        // Just the prefix is compared, since the reason after it is the system's own wording.
        EXPECT_TRUE(QString(e.what()).startsWith("could not open port rfc2217://127.0.0.1:1: "))
            << e.what();
        EXPECT_FALSE(e.detail().isEmpty());
    }
    // A name without a port number must fail as a SerialError too, whether from the constructor or
    // from open().
    EXPECT_THROW(Rfc2217Port("rfc2217://nohostport", clock).open(), SerialError);
    EXPECT_FALSE(Rfc2217Port::isRfc2217Url("socket://127.0.0.1:5"));
}

TEST_F(Rfc2217PortTest, DroppedConnectionIsClosedAfterTheLastBytes) {
    ServerThread s([](MiniServer& m) { m.dropAfterData = 4; });
    Rfc2217Port port(s.url(), clock);
    port.open();
    port.write("abcd");
    // The bytes echoed before the drop are still read; the read after them fails.
    EXPECT_EQ(port.read(4, 5.0), QByteArray("abcd"));
    try {
        // The close may be noticed some time after the echo, so reads that come back empty are
        // tolerated, up to 50 of 0.1 s each. The exception is what ends the loop.
        for (int i = 0; i < 50; ++i) port.read(1, 0.1);
        FAIL() << "no error after the drop";
    } catch (const SerialError& e) {
        EXPECT_EQ(std::string(e.what()), "port " + s.url().toStdString() + ": connection closed");
    }
    EXPECT_THROW(port.write("x"), SerialError);
}

TEST_F(Rfc2217PortTest, ServerThatHangsUpWhileOpeningIsQuoted) {
    // ser2net's words when the device it serves is missing.
    ServerThread s(
        [](MiniServer& m) { m.hangUpSaying = "Device open failure: Value or file not found\r\n"; });
    Rfc2217Port port(s.url(), clock);
    try {
        port.open();
        FAIL() << "opened";
    } catch (const SerialError& e) {
        // The server's text ends in a line break that the quoted message leaves out.
        EXPECT_EQ(QString::fromUtf8(e.what()),
                  "could not open port " + s.url() +
                      ": the server closed the connection, saying \"Device open failure: Value "
                      "or file not found\"");
    }
    // A failed open must not leave the port looking open, even though the connection and the
    // option had succeeded.
    EXPECT_FALSE(port.isOpen());
}
