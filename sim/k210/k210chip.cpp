#include "sim/k210/k210chip.h"
#include "sim/k210/k210bytes.h"

#include <QCryptographicHash>

#include <array>
#include <cmath>

namespace {
using namespace k210bytes;
constexpr quint8 END = 0xC0;
constexpr quint8 ESC = 0xDB;
constexpr quint8 ESC_END = 0xDC;
constexpr quint8 ESC_ESC = 0xDD;
// How long after its reset is released the chip samples IO16.
constexpr double kBootSampleDelay = 0.005;
constexpr qint32 kRomRate = 115200;

// The model keeps its own CRC-32 (reflected, polynomial 0xEDB88320) so that it shares no code
// with the host it checks.
quint32 crc32(const QByteArray& data) {
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 crc = 0xFFFFFFFFu;
    for (char ch : data) crc = table[(crc ^ quint8(ch)) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

}  // namespace

std::optional<K210Chip::Config> K210Chip::boardConfig(const QString& board) {
    Config c;
    if (board == QLatin1String("dan") || board == QLatin1String("bit")) {
        c.wiring = Wiring::Dan;
    } else if (board == QLatin1String("trainer")) {
        c.wiring = Wiring::Dan;
        c.ft2232 = true;
    } else if (board == QLatin1String("kd233")) {
        c.wiring = Wiring::Kd233;
    } else if (board == QLatin1String("goE") || board == QLatin1String("maixduino") ||
               board == QLatin1String("bit_mic")) {
        c.wiring = Wiring::Kd233;
        c.ft2232 = true;
    } else if (board == QLatin1String("goD")) {
        c.wiring = Wiring::GoD;
    } else {
        return std::nullopt;
    }
    return c;
}

qint32 K210Chip::openecAdapterRate(qint32 hostRate) {
    switch (hostRate) {
        case 300:
            return 4500000;
        case 250:
            return 6000000;
        case 350:
            return 7500000;
        default:
            return hostRate;
    }
}

K210Chip::K210Chip() : K210Chip(Config{}) {}

K210Chip::K210Chip(Config config) : config_(config) {}

QByteArray& K210Chip::sramBytes() const {
    if (sram_.isEmpty()) sram_ = QByteArray(int(kSramSize), '\0');
    return sram_;
}

QByteArray& K210Chip::flashBytes() const {
    if (flash_.isEmpty()) flash_ = QByteArray(int(kFlashSize), char(0xFF));  // erased
    return flash_;
}

const QByteArray& K210Chip::flash() const {
    return flashBytes();
}

void K210Chip::setFlash(quint32 address, const QByteArray& data) {
    flashBytes().replace(int(address), data.size(), data);
    ahead_.valid = false;
}

void K210Chip::opened() {
    // Without modem lines a connection is the only reset the chip can see: a power-on restart
    // with IO16 strapped low.
    if (wire() && !wire()->carriesLines()) enter(Mode::Isp);
}

void K210Chip::closed() {
    // A closed port releases both lines; a chip held in reset then starts from flash.
    dtr_ = rts_ = false;
    if (inReset_) {
        inReset_ = false;
        ++resetEpoch_;
        enter(Mode::Firmware);
    }
    if (onClosed) onClosed();
}

void K210Chip::linesChanged(bool dtr, bool rts) {
    lines_.append(LineState{wire() ? wire()->now() : 0, dtr, rts});
    applyLines(dtr, rts);
}

void K210Chip::hostRateChanged(qint32) {}

void K210Chip::applyLines(bool dtr, bool rts) {
    dtr_ = dtr;
    rts_ = rts;
    bool reset = false;
    switch (config_.wiring) {
        case Wiring::Dan:
            reset = rts;
            break;
        case Wiring::Kd233:
            reset = dtr;
            break;
        case Wiring::GoD:
            reset = dtr && rts;
            break;
    }
    if (reset && !inReset_) {
        inReset_ = true;
        ++resetEpoch_;
        enter(Mode::Off);
    } else if (!reset && inReset_) {
        inReset_ = false;
        const quint64 epoch = ++resetEpoch_;
        auto sample = [this, epoch] {
            if (epoch != resetEpoch_ || inReset_) return;
            bool bootLow = false;
            switch (config_.wiring) {
                case Wiring::Dan:
                    bootLow = dtr_;
                    break;
                case Wiring::Kd233:
                    bootLow = rts_;
                    break;
                case Wiring::GoD:
                    bootLow = dtr_ && !rts_;
                    break;
            }
            enter(bootLow ? Mode::Isp : Mode::Firmware);
        };
        if (wire())
            wire()->after(kBootSampleDelay, sample);
        else
            sample();
    }
}

void K210Chip::enter(Mode mode) {
    mode_ = mode;
    modes_.append({wire() ? wire()->now() : 0, mode});
    inFrame_ = escape_ = false;
    frame_.clear();
    // The boot ROM and a freshly started stub both run the line at 115,200 baud.
    chipRate_ = (mode == Mode::Isp || mode == Mode::Stub) ? kRomRate : 0;
    confirmedRate_ = kRomRate;
    onTrial_ = false;
    ++trialEpoch_;
    framingErrors_ = 0;
    damagedRun_ = 0;
    ++damagedEpoch_;
    if (wire()) wire()->setRate(chipRate_);
    if (mode == Mode::Stub) flashType_ = -1;
}

void K210Chip::setMode(Mode mode) {
    enter(mode);
}

void K210Chip::addFault(const FaultRule& rule) {
    rules_.append(RuleState{rule, 0});
}
void K210Chip::clearFaults() {
    rules_.clear();
}

QByteArray K210Chip::sram(quint32 address, qint64 length) const {
    const qint64 offset = qint64(address) - kSramBase;
    if (offset < 0 || length < 0 || offset + length > kSramSize) return {};
    return sramBytes().mid(int(offset), int(length));
}

QList<K210Chip::Request> K210Chip::requests(int op) const {
    QList<Request> out;
    for (const Request& r : requests_)
        if (r.op == op) out.append(r);
    return out;
}

void K210Chip::received(const QByteArray& bytes) {
    if (mode_ != Mode::Isp && mode_ != Mode::Stub) return;
    if (config_.paceReceive && chipRate_ > 0 && wire()) {
        const double now = wire()->now();
        rxBusyUntil_ = std::max(rxBusyUntil_, now) + 10.0 * double(bytes.size()) / chipRate_;
    }
    for (char ch : bytes) {
        const quint8 c = quint8(ch);
        if (!inFrame_) {
            if (c == END) {
                inFrame_ = true;
                escape_ = false;
                frame_.clear();
            }
            continue;
        }
        if (c == END) {
            if (frame_.isEmpty()) continue;  // back-to-back END bytes: still an opener
            const QByteArray packet = frame_;
            inFrame_ = escape_ = false;
            frame_.clear();
            handlePacket(packet);
            continue;
        }
        if (escape_) {
            escape_ = false;
            if (c == ESC_END) {
                frame_ += char(END);
            } else if (c == ESC_ESC) {
                frame_ += char(ESC);
            } else {
                // A broken frame is dropped whole.
                inFrame_ = false;
                frame_.clear();
            }
        } else if (c == ESC) {
            escape_ = true;
        } else {
            frame_ += char(c);
        }
    }
}

const K210Chip::FaultRule* K210Chip::matchFault(int op) {
    for (RuleState& s : rules_) {
        if (s.rule.op >= 0 && s.rule.op != op) continue;
        ++s.seen;
        if (s.seen > s.rule.skip && (s.rule.times < 0 || s.seen <= s.rule.skip + s.rule.times))
            return &s.rule;
    }
    return nullptr;
}

void K210Chip::handlePacket(const QByteArray& arrived) {
    QByteArray packet = arrived;
    if (garbleNext(receiveSequence_)) {
        ++garbledReceived_;
        const int at = packet.size() <= 13 ? 0 : packet.size() / 2;
        packet[at] = char(quint8(packet[at]) ^ 0x10);
    }
    if (packet.size() < 8) return;  // not a request
    Request r;
    r.time = wire() ? wire()->now() : 0;
    r.mode = mode_;
    r.op = quint8(packet[0]) | (quint8(packet[1]) << 8);
    const QByteArray body = packet.mid(8);
    r.address = word(body, 0);
    r.length = word(body, 4);
    r.crcOk = crc32(body) == word(packet, 4);
    r.payload = body.left(8 + 64);
    if (mode_ == Mode::Stub) {
        // The fixed requests carry no checksum: only their exact form counts as valid.
        const bool fixed = r.op == 0xD2 || r.op == 0xD3;
        const bool known = fixed || r.op == 0xD4 || r.op == 0xD6 || r.op == 0xD7 ||
                           (r.op >= 0xD8 && r.op <= 0xDC) || r.op == 0xDE || r.op == 0xDF;
        const bool valid = known && (fixed ? packet == QByteArray(1, char(r.op)) +
                                                           QByteArray(12, '\0')
                                           : r.crcOk);
        if (!valid && !fixed) {
            ++framingErrors_;
            if (++damagedRun_ == kDamagedRun) watchDamagedRun();
        }
        if (valid) {
            damagedRun_ = 0;
            ++damagedEpoch_;
        }
        // A valid request at a rate on trial confirms it; checks and further changes do not.
        if (valid && onTrial_ && r.op != 0xDF && r.op != 0xD6) {
            onTrial_ = false;
            ++trialEpoch_;
            confirmedRate_ = chipRate_;
        }
    }

    const FaultRule* fault = matchFault(r.op);
    const FaultRule rule = fault ? *fault : FaultRule{};
    if (fault && (rule.fault == Fault::Silent || rule.fault == Fault::Unplug)) {
        requests_.append(r);
        if (rule.fault == Fault::Unplug && wire()) wire()->vanish();
        return;
    }
    if (fault && rule.fault == Fault::Refuse) {
        requests_.append(r);
        // A refusal sent late (a slow line) holds back the replies that follow it.
        sendFrame(head(r.op, rule.reason), rule.delay > 0 ? rule.delay : config_.replyDelay);
        return;
    }

    QByteArray answer;
    double work = 0;
    if (config_.paceReceive && wire()) work = std::max(0.0, rxBusyUntil_ - wire()->now());
    // What the stub's reads found out about the flash holds only until a request that may
    // change it, or a restart.
    if (mode_ == Mode::Isp || r.op != 0xDB) ahead_.valid = false;
    if (mode_ == Mode::Isp) {
        answer = handleIsp(r, body);
    } else {
        // The stub serves one request at a time: a request waits for the flash work of the one
        // before, which may still run after that one was answered.
        if (wire()) work = std::max(work, flashBusyUntil_ - wire()->now());
        double own = 0;
        double after = 0;
        answer = handleStub(r, body, &own, &after);
        work += own;
        if (wire()) flashBusyUntil_ = wire()->now() + work + after;
    }
    requests_.append(r);
    const QByteArray normal = answer;
    // Requests the chip does not answer stay unanswered unless the fault makes up a reply.
    const bool madeUp =
        fault && (rule.fault == Fault::Short || rule.fault == Fault::Empty ||
                  rule.fault == Fault::Replace || rule.fault == Fault::CorruptEscape);
    if (normal.isEmpty() && !madeUp) return;
    if (fault) {
        switch (rule.fault) {
            case Fault::Late:
                work += rule.delay;
                break;
            case Fault::Short:
                answer = normal.mid(1, 1);
                break;
            case Fault::Empty:
                answer = QByteArray();
                break;
            case Fault::Replace:
                answer = rule.payload;
                break;
            case Fault::Prefix:
                sendFrame(rule.payload);
                break;
            case Fault::Garbage:
                transmit(rule.payload, 0);
                break;
            case Fault::CorruptEscape: {
                QByteArray raw;
                raw += char(END);
                raw += normal.left(1);
                raw += char(ESC);
                raw += 'A';
                raw += char(END);
                transmit(raw, 0);
                return;
            }
            default:
                break;
        }
    }
    if (work > 0 && wire()) {
        sendFrame(answer, work);
        return;
    }
    reply(answer);
}

QByteArray K210Chip::handleIsp(Request& r, const QByteArray& body) {
    switch (r.op) {
        case 0xC2:
            return head(0xC2, OK);
        case 0xC3: {
            if (!r.crcOk) return head(0xC3, BAD_CHECKSUM);
            const qint64 len = r.length;
            qint64 offset = qint64(r.address) - kSramBase;
            // The uncached alias at 0x40000000 reaches the same memory.
            if (r.address >= 0x40000000u && r.address < 0x40000000u + kSramSize)
                offset = qint64(r.address) - 0x40000000;
            if (body.size() != 8 + len || len > 1024 || offset < 0 || offset + len > kSramSize)
                return head(0xC3, BAD_LEN);
            sramBytes().replace(int(offset), int(len), body.mid(8));
            return head(0xC3, config_.memoryOkReason);
        }
        case 0xC5:
            if (!r.crcOk) return head(0xC5, BAD_CHECKSUM);
            // The boot ROM jumps without a word; whatever was loaded now answers as the stub.
            enter(Mode::Stub);
            if (!config_.stubStartText.isEmpty())
                sendFrame(QByteArray::fromHex("d100") + config_.stubStartText);
            return {};
        case 0xC6:
            if (config_.ft2232 && r.crcOk && r.length == 4) {
                // The ROM's divisor makes the line run at value * 38 / 38.6 baud.
                const qint32 rate = qint32(std::lround(double(word(body, 8)) * 38.0 / 38.6));
                chipRate_ = rate;
                if (wire()) wire()->setRate(rate);
            }
            return {};
        default:
            return head(r.op, INVALID_COMMAND);
    }
}

QByteArray K210Chip::handleStub(Request& r, const QByteArray& body, double* work, double* after) {
    switch (r.op) {
        case 0xD2:
            if (config_.extensions)
                return head(0xD2, OK) + QByteArray("ZC\x02", 3) + char(config_.extensionFlags);
            return head(0xD2, OK);
        case 0xD6:
            if (r.crcOk && r.length == 4) {
                chipRate_ = qint32(word(body, 8));
                if (wire()) wire()->setRate(chipRate_);
                if (config_.extensions && (config_.extensionFlags & 0x08)) {
                    framingErrors_ = 0;
                    startTrial();
                }
            }
            return {};  // the host reads no reply and follows 0.05 s later
        case 0xD7: {
            if (!r.crcOk) return head(0xD7, BAD_CHECKSUM);
            const quint32 type = r.address;
            if (type > 1) return head(0xD7, BAD_INIT);
            flashType_ = int(type);
            // As the built-in stub does: the JEDEC id of the one flash here (16 MiB, Winbond)
            // and the controller it sits on, SPI3, whichever type was asked for, then the flash's
            // quad-enable bit. Hosts that do not know the stub read only the first two bytes.
            if (!config_.extensions) return head(0xD7, OK) + QByteArray::fromHex("ef401800");
            return head(0xD7, OK) + QByteArray::fromHex("ef401800") +
                   char(config_.flashQuadEnable ? 1 : 0);
        }
        case 0xD4: {
            if (!r.crcOk) return head(0xD4, BAD_CHECKSUM);
            if (flashType_ < 0) return head(0xD4, BAD_INIT);
            const qint64 len = r.length;
            if (body.size() != 8 + len || qint64(r.address) + len > kFlashSize)
                return head(0xD4, BAD_LEN);
            bool weak = false;
            const double receive = config_.flash.receiveBytesPerSecond > 0
                                       ? double(body.size()) / config_.flash.receiveBytesPerSecond
                                       : 0;
            flashWork_ += receive;
            const double seconds = receive + writeFlash(r.address, body.mid(8), &weak);
            *work = config_.flashFrameTime > 0 ? config_.flashFrameTime : seconds;
            // The stub's read-back caught the weak page: reason 0x00.
            return head(0xD4, weak ? 0x00 : OK);
        }
        case 0xD3:
            flashBytes().fill(char(0xFF));
            *work = config_.flash.eraseChip;
            flashWork_ += *work;
            return head(0xD3, OK);
        case 0xD8:
        case 0xD9:
        case 0xDA:
        case 0xDE:
            if (config_.extensions) return handleExtension(r, body, work, after);
            return head(r.op, INVALID_COMMAND);
        case 0xDB:
        case 0xDC:
            if (config_.extensions && (config_.extensionFlags & 0x04))
                return handleReadErase(r, body, work);
            return head(r.op, INVALID_COMMAND);
        case 0xDF:
            if (config_.extensions && (config_.extensionFlags & 0x08))
                return handleLineCheck(r, body, work);
            return head(r.op, INVALID_COMMAND);
        default:
            return head(r.op, INVALID_COMMAND);
    }
}

void K210Chip::reply(const QByteArray& payload) {
    sendFrame(payload, config_.replyDelay);
}

void K210Chip::transmit(const QByteArray& bytes, double delay) {
    if (!wire()) return;
    if (delay <= 0 && outbox_.empty()) {
        wire()->send(bytes);
        return;
    }
    // The UART sends in order: bytes never overtake bytes that are still to be sent, however
    // the timers that release them are rounded.
    const double now = wire()->now();
    outboxDue_ = std::max(now + std::max(0.0, delay), outboxDue_);
    outbox_.push_back(bytes);
    wire()->after(outboxDue_ - now, [this] {
        if (outbox_.empty() || !wire()) return;
        const QByteArray next = outbox_.front();
        outbox_.pop_front();
        wire()->send(next);
    });
}

void K210Chip::sendFrame(const QByteArray& payload, double delay) {
    QByteArray out;
    out += char(END);
    for (char ch : payload) {
        const quint8 c = quint8(ch);
        if (c == END) {
            out += char(ESC);
            out += char(ESC_END);
        } else if (c == ESC) {
            out += char(ESC);
            out += char(ESC_ESC);
        } else {
            out += ch;
        }
    }
    out += char(END);
    if (garbleNext(sendSequence_)) {
        ++garbledSent_;
        const int at = out.size() / 2;
        out[at] = char(quint8(out[at]) ^ 0x10);
    }
    transmit(out, delay);
}

bool K210Chip::garbleNext(quint32& sequence) {
    if (config_.garbleAbove <= 0 || chipRate_ <= config_.garbleAbove) return false;
    if (++framesAbove_ <= config_.garbleAfter) return false;
    // xorshift32: a fixed sequence per direction, whatever the order the two interleave in.
    sequence ^= sequence << 13;
    sequence ^= sequence >> 17;
    sequence ^= sequence << 5;
    return double(sequence >> 8) / double(1 << 24) < config_.garbleShare;
}

void K210Chip::watchDamagedRun() {
    if (!config_.extensions || !(config_.extensionFlags & 0x08) || !wire()) return;
    const quint64 epoch = damagedEpoch_;
    // The stub counts its bound from the last valid request; here it runs from the run's third
    // frame, so the chip goes back a little later than the stub would, never earlier.
    wire()->after(kRateFallback, [this, epoch] {
        if (epoch != damagedEpoch_ || onTrial_ || chipRate_ == kRomRate || mode_ != Mode::Stub)
            return;
        damagedRun_ = 0;
        confirmedRate_ = chipRate_ = kRomRate;
        wire()->setRate(chipRate_);
        inFrame_ = escape_ = false;
        frame_.clear();
    });
}

void K210Chip::startTrial() {
    onTrial_ = true;
    const quint64 epoch = ++trialEpoch_;
    if (!wire()) return;
    wire()->after(kRateFallback, [this, epoch] {
        if (epoch != trialEpoch_ || !onTrial_) return;
        // Nothing valid arrived at the new rate: back to the confirmed one, and what arrived
        // meanwhile is noise.
        onTrial_ = false;
        chipRate_ = confirmedRate_;
        if (wire()) wire()->setRate(chipRate_);
        inFrame_ = escape_ = false;
        frame_.clear();
    });
}

QByteArray K210Chip::handleLineCheck(Request& r, const QByteArray& body, double* work) {
    if (!r.crcOk) return head(0xDF, BAD_CHECKSUM);
    const quint32 length = word(body, 12);
    if (body.size() < 16 || length > 4096 || quint32(body.size() - 16) != length)
        return head(0xDF, BAD_LEN);
    if (onTrial_) startTrial();
    const QByteArray data = body.mid(16);
    if (config_.flash.hashBytesPerSecond > 0)
        *work = double(data.size()) / config_.flash.hashBytesPerSecond;
    auto le = [](quint32 v) {
        QByteArray b(4, '\0');
        for (int i = 0; i < 4; ++i) b[i] = char(v >> (8 * i));
        return b;
    };
    return head(0xDF, OK) + body.left(8) + le(framingErrors_) + le(0) +
           QCryptographicHash::hash(data, QCryptographicHash::Sha256) + data;
}
