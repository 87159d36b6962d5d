// Raising the line rate: in ISP mode before the download (stage 0) and in flash mode.

#include "flasher/job/burnlet.h"
#include "flasher/protocol/isppacket.h"
#include "flasher/protocol/maixloader.h"

namespace {

constexpr qint32 STAGE0_BAUDRATE = 1500000;
// Pause between the rate-change request and the host's own switch; the request (22 bytes on
// the wire) has long left the host by then.
constexpr double RATE_SWITCH_DELAY = 0.05;
constexpr int STAGE0_VERIFY_GREETINGS = 3;
constexpr char kEnd = char(0xC0);

// The payload of one SLIP frame's bytes between its two ENDs (an unknown escape is kept as
// it stands: such a frame is neither a text nor a refusal).
QByteArray unslip(const QByteArray& bytes) {
    QByteArray out;
    for (int i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == char(0xDB) && i + 1 < bytes.size() &&
            (bytes[i + 1] == char(0xDC) || bytes[i + 1] == char(0xDD))) {
            out += bytes[++i] == char(0xDC) ? kEnd : char(0xDB);
        } else {
            out += bytes[i];
        }
    }
    return out;
}

// The OPENEC adapter's nominal host rates (see MAIXLoader::host_rate_for).
qint32 openecHostRate(qint32 rate) {
    switch (rate) {
        case 4500000:
            return 300;
        case 6000000:
            return 250;
        case 7500000:
            return 350;
        default:
            return rate;
    }
}

}  // namespace

void MAIXLoader::change_baudrate_stage0(qint32 baudrate) {
    (void)baudrate;  // the boot ROM is always moved to the one rate it is known to keep up with
    const QString board = job_.args.Board;
    if (board == QLatin1String("goE") || board == QLatin1String("trainer")) {
        job_.info({QStringLiteral("Selected Stage0 Baudrate: "), STAGE0_BAUDRATE});
        job_.info({QStringLiteral("FT2232 mode")});
        // These boards' boot ROM is told the target scaled by 38.6/38 (1,523,684) to end up
        // at the target on the wire; the host port runs the target itself.
        const auto chipRate = quint32(double(STAGE0_BAUDRATE) * 38.6 / 38);
        write(ispRequest(isp_op::ISP_CHANGE_BAUDRATE, ratePayload(chipRate)));
        job_.clock().sleepFor(RATE_SWITCH_DELAY);
        _port->setBaudRate(STAGE0_BAUDRATE);
        for (int attempt = 1;; ++attempt) {
            checkKillExit();
            if (attempt > STAGE0_VERIFY_GREETINGS) break;
            // The rest of any earlier reply is read past first.
            if (attempt > 1) discard_stale_reply();
            try {
                greeting();
                return;
            } catch (const TimeoutError&) {
                // Silent at the new rate, or a garbled reply: greet again.
            } catch (const ShortResponseError&) {
                // A reply cut short is lost the same way.
            }
        }
        job_.fail({QStringLiteral("Fast mode failed, please use slow mode by add parameter ") +
                   job_.BASH_TIPS.GREEN + QStringLiteral("--Slow")});
    } else if (board == QLatin1String("dan") || board == QLatin1String("bit") ||
               board == QLatin1String("kd233")) {
        job_.info({QStringLiteral("CH340 mode")});
    } else {
        job_.warn({QStringLiteral("Unknown mode")});
    }
}

bool MAIXLoader::change_baudrate(qint32 baudrate) {
    job_.info({QStringLiteral("Selected Baudrate: "), baudrate});
    write(ispRequest(isp_op::ISP_UARTHS_BAUDRATE_SET, ratePayload(quint32(baudrate))));
    // A stub that takes the rate switches without a word; the built-in one answers D6 E3, at
    // the old rate, for a rate its divisor cannot make. Whatever arrives within the pause is
    // read, so that a refusal is seen, and the pause is not made longer for it.
    if (rate_refused()) {
        const qint32 current = _port->baudRate();
        job_.warn({QStringLiteral("the stub refused %1 baud; going on at %2 baud")
                       .arg(baudrate)
                       .arg(current)});
        return false;
    }
    rate_change_unconfirmed = std::make_pair(_port->baudRate(), baudrate);
    _port->setBaudRate(baudrate);
    if (job_.args.Board == QLatin1String("goE") && baudrate >= 4500000) {
        job_.info({QStringLiteral("Enable OPENEC super baudrate!!!")});
        _port->setBaudRate(openecHostRate(baudrate));
    }
    return true;
}

qint32 MAIXLoader::host_rate_for(const QString& board, qint32 rate) {
    return board == QLatin1String("goE") && rate >= 4500000 ? openecHostRate(rate) : rate;
}

bool MAIXLoader::late_rate_refusal(int op, int reason) {
    if (!rate_change_unconfirmed || op != isp_op::ISP_UARTHS_BAUDRATE_SET ||
        reason == FlashModeResponse::ISP_RET_OK)
        return false;
    // The stub never left the old rate: the host goes back to it.
    const auto [before, asked] = *rate_change_unconfirmed;
    rate_change_unconfirmed.reset();
    _port->setBaudRate(before);
    job_.warn({QStringLiteral("the stub refused %1 baud; going on at %2 baud").arg(asked).arg(before)});
    return true;
}

bool MAIXLoader::rate_refused() {
    Clock& clock = job_.clock();
    const double end = clock.now() + RATE_SWITCH_DELAY;
    QByteArray seen;
    int done = 0;  // bytes of `seen` whose frames have been looked at
    for (double left = RATE_SWITCH_DELAY; left > 0; left = end - clock.now()) {
        seen += _port->read(64, left);
        for (;;) {
            const int open = seen.indexOf(kEnd, done);
            const int close = open < 0 ? -1 : seen.indexOf(kEnd, open + 1);
            if (close < 0) break;
            // The closing END may also open the next frame.
            done = close;
            const QByteArray frame = unslip(seen.mid(open + 1, close - open - 1));
            if (show_stub_text(frame)) continue;
            // D6 <reason>: the refusal is the only reply this request ever gets.
            if (frame.size() == 2 && quint8(frame[0]) == isp_op::ISP_UARTHS_BAUDRATE_SET)
                return quint8(frame[1]) != FlashModeResponse::ISP_RET_OK;
        }
    }
    return false;
}
