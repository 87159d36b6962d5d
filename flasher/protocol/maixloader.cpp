#include "flasher/protocol/maixloader.h"

#include "flasher/console/byterepr.h"
#include "flasher/job/burnlet.h"
#include "flasher/job/errors.h"
#include "flasher/protocol/isppacket.h"

#include <algorithm>
#include <cstdio>

namespace {
constexpr char kEnd = char(0xC0);
constexpr char kEsc = char(0xDB);
constexpr char kEscEnd = char(0xDC);
constexpr char kEscEsc = char(0xDD);
// Every single-byte read waits at most this long, which bounds how late a time-out is seen.
constexpr double kReadTimeout = 0.1;
constexpr double kStepWait = 0.1;
const QString kRule = QStringLiteral("------------------------------");

using L = MAIXLoader::Line;
constexpr bool on = true;
constexpr bool off = false;

// Every board reset as data: three steps of two line changes, applied in the order listed.
const std::array<MAIXLoader::ResetSequence, 7> kSequences{{
    {"reset_to_isp_kd233",
     {{{{{L::DTR, off}, {L::RTS, off}}},
       {{{L::DTR, on}, {L::RTS, off}}},
       {{{L::RTS, on}, {L::DTR, off}}}}}},
    {"reset_to_boot_kd233",
     {{{{{L::DTR, off}, {L::RTS, off}}},
       {{{L::DTR, on}, {L::RTS, off}}},
       {{{L::RTS, off}, {L::DTR, off}}}}}},
    {"reset_to_isp_dan",
     {{{{{L::DTR, off}, {L::RTS, off}}},
       {{{L::DTR, off}, {L::RTS, on}}},
       {{{L::RTS, off}, {L::DTR, on}}}}}},
    {"reset_to_boot_dan",
     {{{{{L::DTR, off}, {L::RTS, off}}},
       {{{L::DTR, off}, {L::RTS, on}}},
       {{{L::RTS, off}, {L::DTR, off}}}}}},
    {"reset_to_isp_goD",
     {{{{{L::DTR, on}, {L::RTS, on}}},
       {{{L::RTS, off}, {L::DTR, on}}},
       {{{L::RTS, off}, {L::DTR, on}}}}}},
    {"reset_to_boot_goD",
     {{{{{L::DTR, off}, {L::RTS, off}}},
       {{{L::RTS, off}, {L::DTR, on}}},
       {{{L::RTS, on}, {L::DTR, on}}}}}},
    {"reset_to_boot_maixgo",
     {{{{{L::DTR, off}, {L::RTS, off}}},
       {{{L::RTS, off}, {L::DTR, on}}},
       {{{L::RTS, off}, {L::DTR, off}}}}}},
}};

const MAIXLoader::ResetSequence& sequence(const char* name) {
    for (const auto& s : kSequences)
        if (qstrcmp(s.name, name) == 0) return s;
    Q_UNREACHABLE();
}

void flushStdout() {
    std::fflush(stdout);
}

QString escapeMessage(char second) {
    return QStringLiteral("Invalid SLIP escape (%1%2)")
        .arg(byteRepr(quint8(kEsc)), byteRepr(quint8(second)));
}
}  // namespace

const std::array<MAIXLoader::ResetSequence, 7>& MAIXLoader::resetSequences() {
    return kSequences;
}

MAIXLoader::MAIXLoader(Burnlet& job, const QString& port, qint32 baudrate)
    : _slip_reader(*this), job_(job) {
    _port = job.ports().create(port);
    _port->setBaudRate(baudrate);
    _port->open();
    job_.info({"Default baudrate is", baudrate, ", later it may be changed to the value you set."});
    _kill_process = false;
}

MAIXLoader::~MAIXLoader() = default;

qint64 MAIXLoader::write(const QByteArray& packet) {
    QByteArray frame;
    frame.reserve(packet.size() + packet.size() / 64 + 2);
    frame += kEnd;
    // ESC bytes are escaped before END bytes, so the ESC of an END pair is not escaped again;
    // doing both in one pass gives the same bytes.
    for (char c : packet) {
        if (c == kEsc) {
            frame += kEsc;
            frame += kEscEsc;
        } else if (c == kEnd) {
            frame += kEsc;
            frame += kEscEnd;
        } else {
            frame += c;
        }
    }
    frame += kEnd;
    note_sent(packet);
    _port->write(frame);
    return frame.size();
}

void MAIXLoader::write_stored(const QByteArray& framed) {
    // Stored requests are END, payload without bytes to escape, END.
    note_sent(framed.mid(1, framed.size() - 2));
    _port->write(framed);
}

void MAIXLoader::note_sent(const QByteArray& packet) {
    const int op = packet.size() >= 2 ? quint8(packet[0]) | (quint8(packet[1]) << 8) : -1;
    // Requests that change the flash, and where: a plain write names its address first in the
    // payload, a block of a write session after its sequence number, an erase the whole chip.
    const auto word = [&](int at) {
        return packet.size() >= at + 4
                   ? quint64(quint8(packet[at])) | quint64(quint8(packet[at + 1])) << 8 |
                         quint64(quint8(packet[at + 2])) << 16 |
                         quint64(quint8(packet[at + 3])) << 24
                   : quint64(0);
    };
    // The address kept is the first one not yet confirmed: a plain write's own frame; in a
    // write session the block before this one, whose programming this block's answer confirms.
    if (op == isp_op::ISP_FLASH_WRITE) job_.note_flash_change(word(8), false);
    if (op == isp_op::ISP_FLASH_STREAM_DATA)
        job_.note_flash_change(word(8) > 0 ? word(12) - 65536 : word(12), false);
    if (op == isp_op::ISP_FLASH_ERASE) job_.note_flash_change(0, true);
    if (op == isp_op::ISP_FLASH_ERASE_REGION) job_.note_flash_change(word(8), true);
    if (job_.args.verbose)
        trace(QStringLiteral("frame sent: op 0x%1, %2 bytes")
                  .arg(op, 2, 16, QLatin1Char('0'))
                  .arg(packet.size()));
}

void MAIXLoader::note_received(const QByteArray& payload) {
    // The answer to block n of a write session confirms block n - 1: block n is now the first
    // one not confirmed.
    if (payload.size() >= 10 && quint8(payload[0]) == isp_op::ISP_FLASH_STREAM_DATA &&
        quint8(payload[1]) == FlashModeResponse::ISP_RET_OK)
        job_.note_flash_change(quint64(quint8(payload[6])) | quint64(quint8(payload[7])) << 8 |
                                   quint64(quint8(payload[8])) << 16 |
                                   quint64(quint8(payload[9])) << 24,
                               false);
    if (!job_.args.verbose) return;
    const auto byte = [&](int at) {
        return payload.size() > at
                   ? QStringLiteral("0x%1").arg(quint8(payload[at]), 2, 16, QLatin1Char('0'))
                   : QStringLiteral("none");
    };
    trace(QStringLiteral("frame received: op %1, status %2, %3 bytes")
              .arg(byte(0), byte(1))
              .arg(payload.size()));
}

void MAIXLoader::trace(const QString& text) {
    // A progress bar or the marks of entry tries stay where they are; the frame gets a line.
    job_.endOpenLine();
    job_.log(
        {text +
         QStringLiteral(", at %1 s").arg(job_.clock().now() - job_.job_started_at, 0, 'f', 3)});
}

QByteArray MAIXLoader::recv_one_return() {
    Clock& clock = job_.clock();
    const double start = clock.now();
    // The budget is read at every check: the job may change it between calls.
    auto spent = [&] { return clock.now() - start > job_.ISP_RECEIVE_TIMEOUT; };
    // Bytes that had already arrived when the budget ran out are still read: a host that was
    // stopped for a while (a debugger, Ctrl-Z) finds the whole reply waiting and must not
    // leave half of it on the line for the next call. Only those bytes: a line that keeps
    // trickling still ends the call.
    qint64 grace = -1;
    auto nextByte = [&]() -> QByteArray {
        if (grace < 0 && spent()) grace = _port->bytesWaiting();
        if (grace == 0) throw TimeoutError();
        if (grace > 0) --grace;
        QByteArray b = _port->read(1, grace >= 0 ? 0.0 : kReadTimeout);
        flushStdout();
        if (grace >= 0 && b.isEmpty()) throw TimeoutError();
        return b;
    };

    for (;;) {
        const QByteArray b = nextByte();
        if (b.size() == 1 && b[0] == kEnd) break;
    }
    QByteArray payload;
    bool escape = false;
    for (;;) {
        const QByteArray b = nextByte();
        if (b.isEmpty()) continue;
        const char c = b[0];
        if (c == kEnd) {  // also ends a packet whose escape is still pending
            note_received(payload);
            return payload;
        }
        if (escape) {
            escape = false;
            if (c == kEscEnd)
                payload += kEnd;
            else if (c == kEscEsc)
                payload += kEsc;
            else
                // Only this reply is lost: the port stays open and the caller may ask again
                // once the rest of the frame has been read past (discard_stale_reply).
                throw GarbledReplyError(escapeMessage(c));
        } else if (c == kEsc) {
            escape = true;
        } else {
            payload += c;
        }
        if (payload.size() > MAX_REPLY_SIZE)
            throw GarbledReplyError(
                QStringLiteral("reply longer than %1 bytes").arg(MAX_REPLY_SIZE));
    }
}

double MAIXLoader::quiet_time() const {
    // Forty characters' time at the line rate, and never less than a USB serial adapter's
    // latency timer (16 ms) plus a scheduling slice.
    const qint32 rate = _port->baudRate() > 0 ? _port->baudRate() : 115200;
    return std::max(0.05, 40.0 * 10.0 / rate);
}

void MAIXLoader::discard_stale_reply(double minimum) {
    Clock& clock = job_.clock();
    const double start = clock.now();
    const double quiet = quiet_time();
    // A line that never goes quiet (noise) is given up on after one receive budget.
    const double cap = std::max(minimum, job_.ISP_RECEIVE_TIMEOUT);
    for (;;) {
        const double elapsed = clock.now() - start;
        if (elapsed >= cap) return;
        const double wait = std::max(quiet, minimum - elapsed);
        QByteArray stale;
        try {
            stale = _port->read(4096, std::min(wait, cap - elapsed));
        } catch (const SerialError& e) {
            port_went_away(e);
        }
        if (stale.isEmpty() && clock.now() - start >= minimum) return;
    }
}

QByteArray MAIXLoader::SlipReader::next() {
    bool open = false;
    bool escape = false;
    QByteArray packet;
    int pos = 0;
    for (;;) {
        if (pos >= pending_.size()) {
            pending_.clear();
            pos = 0;
            SerialPort& port = *loader_._port;
            const qint64 waiting = port.bytesWaiting();
            pending_ = port.read(waiting > 0 ? waiting : 1, kReadTimeout);
            if (pending_.isEmpty())
                loader_.job().raise_exception(FlasherError(
                    QStringLiteral("Timed out waiting for packet %1")
                        .arg(open ? QStringLiteral("content") : QStringLiteral("header"))));
        }
        while (pos < pending_.size()) {
            const char c = pending_[pos++];
            if (!open) {
                if (c != kEnd)
                    loader_.job().raise_exception(FlasherError(
                        QStringLiteral("Invalid head of packet (%1)").arg(byteRepr(quint8(c)))));
                open = true;
            } else if (escape) {
                escape = false;
                if (c == kEscEnd)
                    packet += kEnd;
                else if (c == kEscEsc)
                    packet += kEsc;
                else
                    loader_.job().raise_exception(FlasherError(escapeMessage(c)));
            } else if (c == kEsc) {
                escape = true;
            } else if (c == kEnd) {
                // What followed the packet in this batch waits for the next demand.
                pending_.remove(0, pos);
                return packet;
            } else {
                packet += c;
            }
        }
    }
}

QByteArray MAIXLoader::read() {
    return _slip_reader.next();
}

void MAIXLoader::read_loop(qint64 maxReads) {
    for (qint64 i = 0; maxReads < 0 || i < maxReads; ++i) {
        std::fputs("[RECV] raw data: ", stdout);
        const QByteArray b = _port->read(1, kReadTimeout);
        std::fputs(b.toHex().constData(), stdout);
        flushStdout();
    }
}

void MAIXLoader::runResetSequence(const ResetSequence& s) {
    for (const auto& step : s.steps) {
        for (const LineStep& change : step) {
            if (change.line == Line::DTR)
                _port->setDtr(change.asserted);
            else
                _port->setRts(change.asserted);
        }
        job_.clock().sleepFor(kStepWait);
    }
}

void MAIXLoader::reset_to_isp_kd233() {
    runResetSequence(sequence("reset_to_isp_kd233"));
}
void MAIXLoader::reset_to_boot_kd233() {
    runResetSequence(sequence("reset_to_boot_kd233"));
}
void MAIXLoader::reset_to_isp_dan() {
    runResetSequence(sequence("reset_to_isp_dan"));
}
void MAIXLoader::reset_to_boot_dan() {
    runResetSequence(sequence("reset_to_boot_dan"));
}
void MAIXLoader::reset_to_isp_goD() {
    runResetSequence(sequence("reset_to_isp_goD"));
}
void MAIXLoader::reset_to_boot_goD() {
    runResetSequence(sequence("reset_to_boot_goD"));
}
void MAIXLoader::reset_to_boot_maixgo() {
    runResetSequence(sequence("reset_to_boot_maixgo"));
}

void MAIXLoader::greeting() {
    write_stored(ispGreetingRequest());
    ISPResponse::parse(recv_one_return(), job_);
}

void MAIXLoader::flash_greeting() {
    const QByteArray reply = flashModeExchange([this] { write_stored(flashGreetingRequest()); },
                                               FlashModeResponse::ISP_NOP,
                                               QStringLiteral("Failed to Connect to K210's Stub"));
    // The built-in stub follows the two bytes with 'Z' 'C', a version and its extension flags.
    stub_caps = 0;
    stub_extensions_version = 0;
    if (stub_is_builtin && reply.size() >= 6 && reply[2] == 'Z' && reply[3] == 'C') {
        stub_extensions_version = quint8(reply[4]);
        stub_caps = quint8(reply[5]);
    }
    rate_change_unconfirmed.reset();
    job_.info({"Boot to Flashmode Successfully"});
    _port->discardInput();
    _port->discardOutput();
}

QByteArray MAIXLoader::flashModeExchange(const std::function<void()>& send, int op,
                                         const QString& giveUp) {
    for (int attempt = 1;; ++attempt) {
        checkKillExit();
        try {
            send();
        } catch (const SerialError& e) {
            port_went_away(e);
        }
        QString warning = QStringLiteral("Unexcepted Return recevied, retrying...");
        std::optional<ResponseTriple> reply;
        QByteArray raw;
        try {
            // A text the stub sends meanwhile (op ISP_DEBUG_INFO) is shown and read past: it
            // neither answers the request nor costs an attempt.
            raw = await_reply(job_.ISP_RECEIVE_TIMEOUT, [](const QByteArray&) { return true; });
            reply = FlashModeResponse::parse(raw);
        } catch (const CancelError&) {
            throw;
        } catch (const ShortResponseError&) {
            warning = QStringLiteral("Index Error, retrying...");
        } catch (const GarbledReplyError&) {
            warning = QStringLiteral("Unexcepted Error, retrying...");
        } catch (const TimeoutError&) {
            warning = QStringLiteral("Timeout Error, retrying...");
        } catch (const SerialError& e) {
            port_went_away(e);
        } catch (const std::exception&) {
            warning = QStringLiteral("Unexcepted Error, retrying...");
        }
        if (reply && reply->op == op) {
            FlashModeResponse::checkErrorCode(reply->reason);
            if (reply->reason == FlashModeResponse::ISP_RET_OK) return raw;
        }
        if (reply && late_rate_refusal(reply->op, reply->reason)) {
            // Asked again at the rate the stub kept.
            discard_stale_reply(0.1);
            continue;
        }
        if (attempt > job_.MAX_RETRY_TIMES) job_.fail({giveUp});
        job_.warn({warning});
        // The pause before the next attempt also reads past the rest of this reply.
        discard_stale_reply(0.1);
    }
}

void MAIXLoader::port_went_away(const SerialError& error) {
    job_.raise_exception(PortGoneError(job_.errorText(
        {QStringLiteral("Stopped: the port went away (%1)").arg(QString::fromUtf8(error.what()))})));
}

namespace {
void logDebugText(Burnlet& job, const QString& text) {
    if (text.isEmpty()) return;
    job.log({kRule});
    job.log({text});
    job.log({kRule});
}
}  // namespace

bool MAIXLoader::show_stub_text(const QByteArray& reply) {
    if (reply.size() < 2 || quint8(reply[0]) != FlashModeResponse::ISP_DEBUG_INFO) return false;
    logDebugText(job_, QString::fromUtf8(reply.mid(2)));
    return true;
}

QByteArray MAIXLoader::await_reply(double budget,
                                   const std::function<bool(const QByteArray&)>& isAnswer) {
    Clock& clock = job_.clock();
    const double deadline = clock.now() + budget;
    const double saved = job_.ISP_RECEIVE_TIMEOUT;
    struct Restore {
        Burnlet& job;
        double value;
        ~Restore() { job.ISP_RECEIVE_TIMEOUT = value; }
    } restore{job_, saved};
    for (;;) {
        const double left = deadline - clock.now();
        if (left <= 0) throw TimeoutError();
        job_.ISP_RECEIVE_TIMEOUT = left;
        const QByteArray reply = recv_one_return();
        if (reply.size() < 2) throw ShortResponseError(int(reply.size()));
        if (show_stub_text(reply)) continue;
        if (isAnswer(reply)) return reply;
        // A reply to an earlier request (a late one, or one sent again): read past it.
    }
}

bool MAIXLoader::recv_debug() {
    const ResponseTriple r = ISPResponse::parse(recv_one_return(), job_);
    logDebugText(job_, r.text);
    ISPResponse::checkErrorCode(r.reason);
    if (r.reason == ISPResponse::ISP_RET_DEFAULT || r.reason == ISPResponse::ISP_RET_OK)
        return true;
    job_.log({"Failed, retry, errcode=", QStringLiteral("0x%1").arg(r.reason, 0, 16)});
    return false;
}

bool MAIXLoader::flash_recv_debug() {
    const ResponseTriple r = FlashModeResponse::parse(recv_one_return());
    logDebugText(job_, r.text);
    FlashModeResponse::checkErrorCode(r.reason);
    if (r.reason == FlashModeResponse::ISP_RET_OK) return true;
    job_.log({"Failed, retry"});
    return false;
}

void MAIXLoader::kill() {
    _kill_process = true;
}

void MAIXLoader::checkKillExit() {
    if (!_kill_process.exchange(false)) return;
    try {
        _port->close();
    } catch (...) {
        // The cancel is what the caller must see.
    }
    throw CancelError();
}
