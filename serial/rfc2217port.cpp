/*
 * Speaks to a remote serial port over one TCP socket. Outgoing bytes leave through send; incoming
 * ones enter through pump, which lets the Telnet session strip the protocol and appends the serial
 * data to data_. Anything that waits, such as open, confirm or read, does so by calling pump until
 * its condition holds or a Deadline on the port's clock expires. Serial data that arrives while a
 * confirmation is awaited therefore stays in data_ for a later read. The rate and line states are
 * kept in the object and sent on each open.
 */
#include "rfc2217port.h"

#include "tcpline.h"

#include <QTcpSocket>
#include <QUrl>

#include <algorithm>

namespace {
using tcpline::toMs;
// On a virtual clock the socket is still waited on for real, in short slices, and each empty
// slice moves the clock on by kVirtualStep: a bound of seconds then costs a test milliseconds.
constexpr double kVirtualSlice = 0.002;
// With this step the 3 s of kConfirmSeconds pass in about 30 empty slices.
constexpr double kVirtualStep = 0.1;

}  // namespace

Rfc2217Port::Rfc2217Port(const QString& name, Clock& clock) : name_(name), clock_(clock) {}

Rfc2217Port::~Rfc2217Port() {
    close();
}

bool Rfc2217Port::isRfc2217Url(const QString& name) {
    return name.startsWith(QStringLiteral("rfc2217://"), Qt::CaseInsensitive);
}

void Rfc2217Port::open() {
    // A connection the server has dropped counts as not open, so open can be called again and then
    // starts with a new socket, a new session and an empty buffer.
    if (isOpen()) return;
    socket_.reset();  // a port that fails to open holds no socket
    socket_ = tcpline::connect(name_, QStringLiteral("rfc2217"));
    const QUrl url(name_);
    session_ = std::make_unique<rfc2217::Session>();
    data_.clear();

    try {
        send(session_->greeting());
        const Deadline deadline(clock_, kConfirmSeconds);
        // Ends on acceptance, on refusal or at the deadline. The last two both leave
        // comPortAccepted() false and differ only in the wording of the error below.
        while (!session_->comPortAccepted() && !session_->comPortRefused() && !deadline.expired()) {
            if (!pump(deadline.remaining())) closedWhileOpening();
        }
        if (!session_->comPortAccepted()) {
            const QString raw = QStringLiteral("socket://%1:%2").arg(url.host()).arg(url.port());
            throw SerialError(
                QStringLiteral("could not open port %1: the server %2 serial port control "
                               "(RFC 2217 COM-PORT-OPTION); if it is a raw TCP port, use %3")
                    .arg(name_,
                         session_->comPortRefused() ? QStringLiteral("refused")
                                                    : QStringLiteral("did not take up"),
                         raw));
        }
        // Settings are sent only now, since the server understands these commands once it has
        // taken up the option.
        confirmRate();
        // Eight data bits, no parity, one stop bit, each confirmed with the value asked for.
        const struct {
            quint8 code;
            quint8 value;
            const char* what;
        } format[] = {{rfc2217::SET_DATASIZE, 8, "8 data bits"},
                      {rfc2217::SET_PARITY, rfc2217::PARITY_NONE, "no parity"},
                      {rfc2217::SET_STOPSIZE, rfc2217::STOPSIZE_1, "1 stop bit"}};
        for (const auto& f : format) {
            const QString what = QString::fromLatin1(f.what);
            const QByteArray answer =
                confirm(f.code, rfc2217::command(f.code, QByteArray(1, char(f.value))), what);
            if (answer != QByteArray(1, char(f.value)))
                throw SerialError(
                    QStringLiteral("could not open port %1: the port server did not set %2")
                        .arg(name_, what));
        }
        // The states chosen before opening, or left from an earlier connection, are sent last,
        // when rate and format are confirmed.
        setDtr(dtr_);
        setRts(rts_);
    } catch (const SerialError&) {
        // If the server hung up during a later step, its parting text replaces the plain
        // "connection closed" error. When closedWhileOpening itself threw, socket_ is already
        // null, so it is not run twice.
        if (socket_ && socket_->state() != QAbstractSocket::ConnectedState) closedWhileOpening();
        close();
        throw;
    } catch (...) {
        close();
        throw;
    }
}

// A port server that cannot open its device says why in plain text and hangs up (ser2net:
// "Device open failure: ..."); that text is the most useful part of the error.
void Rfc2217Port::closedWhileOpening() {
    QString said;
    // Keeps printable ASCII only, so line ends and control bytes do not get into the error
    // message.
    for (const char c : data_.left(kMaxServerText))
        if (c >= ' ' && c <= '~') said += QLatin1Char(c);
    said = said.trimmed();
    const QString text =
        said.isEmpty()
            ? QStringLiteral("could not open port %1: the server closed the connection").arg(name_)
            : QStringLiteral(
                  "could not open port %1: the server closed the connection, saying \"%2\"")
                  .arg(name_, said);
    // Must come after the text is built, because close empties data_.
    close();
    throw SerialError(text, said);
}

void Rfc2217Port::close() {
    if (!socket_) return;
    socket_->abort();
    socket_.reset();
    session_.reset();
    data_.clear();
}

bool Rfc2217Port::isOpen() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void Rfc2217Port::requireOpen() const {
    // Tests for a socket and not for a live connection, so that bytes received before the server
    // hung up can still be read.
    if (!socket_) throw SerialError(QStringLiteral("port %1 is not open").arg(name_));
}

void Rfc2217Port::dropped() {
    throw SerialError(QStringLiteral("port %1: connection closed").arg(name_));
}

bool Rfc2217Port::pump(double seconds) {
    if (socket_->bytesAvailable() == 0) socket_->waitForReadyRead(0);
    if (socket_->bytesAvailable() == 0 && seconds > 0 &&
        socket_->state() == QAbstractSocket::ConnectedState) {
        // Waiting the full time for real would leave a virtual clock standing still, and the
        // caller's deadline would never expire. The step is cut to the time left so that the clock
        // does not run past it.
        if (clock_.isVirtual()) {
            if (!socket_->waitForReadyRead(toMs(kVirtualSlice)))
                clock_.sleepFor(std::min(seconds, kVirtualStep));
        } else {
            socket_->waitForReadyRead(std::max(1, toMs(seconds)));
        }
    }
    const QByteArray in = socket_->readAll();
    if (!in.isEmpty()) {
        data_ += session_->receive(in);
        const QByteArray replies = session_->takeReplies();
        // Without a connection send would throw, although the bytes just stored in data_ are still
        // good for the caller.
        if (!replies.isEmpty() && socket_->state() == QAbstractSocket::ConnectedState)
            send(replies);
    }
    return socket_->state() == QAbstractSocket::ConnectedState || socket_->bytesAvailable() > 0;
}

void Rfc2217Port::send(const QByteArray& wire) {
    if (socket_->state() != QAbstractSocket::ConnectedState) dropped();
    if (socket_->write(wire) != wire.size())
        throw SerialError(
            QStringLiteral("write to %1 failed: %2").arg(name_, socket_->errorString()));
    // write only queues the bytes; the loop returns when the socket has passed all of them on. The
    // 5000 ms bound applies to each wait, not to the whole transfer.
    while (socket_->bytesToWrite() > 0) {
        if (socket_->state() != QAbstractSocket::ConnectedState) dropped();
        if (!socket_->waitForBytesWritten(5000))
            throw SerialError(
                QStringLiteral("write to %1 failed: %2").arg(name_, socket_->errorString()));
    }
}

QByteArray Rfc2217Port::confirm(quint8 code, const QByteArray& request, const QString& what) {
    // Counting answers, and not comparing values, also recognises an answer that repeats the
    // previous value. The count is taken before sending so that a quick answer is not missed.
    const quint64 before = session_->answers(code);
    send(request);
    const Deadline deadline(clock_, kConfirmSeconds);
    while (session_->answers(code) == before) {
        if (deadline.expired())
            throw SerialError(
                QStringLiteral("port %1: the port server did not confirm %2 within %3 s")
                    .arg(name_, what)
                    .arg(kConfirmSeconds));
        if (!pump(deadline.remaining())) dropped();
    }
    return session_->lastAnswer(code);
}

void Rfc2217Port::confirmRate() {
    const QString what = QStringLiteral("the rate of %1 baud").arg(baud_);
    const QByteArray answer =
        confirm(rfc2217::SET_BAUDRATE, rfc2217::setBaudRate(quint32(baud_)), what);
    quint32 set = 0;
    // The rate comes back as four bytes, highest first: 00 01 C2 00 gives 0, 1, 450 and then
    // 115200. The cast to quint8 keeps C2 from being taken as a negative number.
    for (const char c : answer) set = (set << 8) | quint8(c);
    if (answer.size() != 4 || set != quint32(baud_))
        throw SerialError(QStringLiteral("port %1: the port server set %2 baud when asked for %3")
                              .arg(name_)
                              .arg(set)
                              .arg(what));
}

void Rfc2217Port::setBaudRate(qint32 baud) {
    baud_ = baud;
    // On a closed port the rate is only remembered, and open sends it. If the server has hung up,
    // the socket still exists and send reports the loss.
    if (socket_) confirmRate();
}

// A server whose port cannot carry the lines (ser2net on a pseudo-terminal) sends no answer to
// SET-CONTROL at all, so the change is not waited for; the reset sequences' own pauses give it
// time to reach the board.
void Rfc2217Port::setDtr(bool asserted) {
    dtr_ = asserted;
    if (socket_)
        send(rfc2217::command(
            rfc2217::SET_CONTROL,
            QByteArray(1, char(asserted ? rfc2217::CONTROL_DTR_ON : rfc2217::CONTROL_DTR_OFF))));
}

void Rfc2217Port::setRts(bool asserted) {
    rts_ = asserted;
    if (socket_)
        send(rfc2217::command(
            rfc2217::SET_CONTROL,
            QByteArray(1, char(asserted ? rfc2217::CONTROL_RTS_ON : rfc2217::CONTROL_RTS_OFF))));
}

QByteArray Rfc2217Port::read(qint64 maxBytes, double timeout) {
    requireOpen();
    const Deadline deadline(clock_, timeout);
    while (data_.size() < maxBytes) {
        // Looks at the socket once without waiting, so a timeout of 0 still returns what has
        // already arrived.
        const bool connected = pump(0);
        if (data_.size() >= maxBytes) break;
        if (!connected) {
            // Bytes received before the connection was lost are handed out first; the error comes
            // with the next call that finds data_ empty.
            if (data_.isEmpty()) dropped();
            break;
        }
        if (deadline.expired()) break;
        pump(deadline.remaining());
    }
    // pump may have stored more than was asked for: with 10 bytes in data_ and maxBytes 4, 4 are
    // returned and 6 stay for the next read.
    const QByteArray out = data_.left(int(std::min<qint64>(maxBytes, data_.size())));
    data_.remove(0, out.size());
    return out;
}

qint64 Rfc2217Port::bytesWaiting() {
    requireOpen();
    if (!pump(0) && data_.isEmpty()) dropped();
    return data_.size();
}

void Rfc2217Port::write(const QByteArray& bytes) {
    requireOpen();
    send(rfc2217::escape(bytes));
}

// The server is asked to drop what its port has received, and everything that arrives before
// its answer is dropped here too: those bytes were on their way before the purge.
void Rfc2217Port::discardInput() {
    if (!isOpen()) {
        // Without a connection no server can be asked, so only the local bytes go, and no error is
        // raised.
        data_.clear();
        return;
    }
    confirm(rfc2217::PURGE_DATA,
            rfc2217::command(rfc2217::PURGE_DATA, QByteArray(1, char(rfc2217::PURGE_RECEIVE))),
            QStringLiteral("the purge of its receive buffer"));
    // Must follow the confirmation, since confirm keeps adding to data_ while it waits.
    data_.clear();
}

void Rfc2217Port::discardOutput() {
    if (!isOpen()) return;
    // Sent without waiting for the answer, which is counted whenever a later pump receives it.
    send(rfc2217::command(rfc2217::PURGE_DATA, QByteArray(1, char(rfc2217::PURGE_TRANSMIT))));
}
