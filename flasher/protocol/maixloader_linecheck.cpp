// Line rates that prove themselves: after the built-in stub has been moved to a new rate, a
// train of line checks crosses the line at full speed in both directions before the job trusts
// the rate, and host and stub step down together when it does not come back whole.
//
//   DF check {rate, index, count, length, data}   -> DF E0 rate index, the stub's framing errors
//                                                    and overruns since the change (4 bytes
//                                                    each), the SHA-256 of the data as received,
//                                                    then the data as received
//
// The stub keeps a rate change on trial until a valid request other than a check arrives at
// the new rate; with none for a second it goes back by itself to the rate confirmed before.
// So after a failed check the host waits out that second, meets the stub again at the old rate
// and asks for the next lower one.

#include "flasher/job/burnlet.h"
#include "flasher/protocol/isppacket.h"
#include "flasher/protocol/maixloader.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>

namespace {
constexpr quint16 kCheck = 0xDF;
constexpr quint8 kCapLineCheck = 0x08;
constexpr quint8 kOk = 0xE0;
// The train: 8 checks of 512 bytes, 4 KiB back to back each way (4,288 bytes of requests and
// 4,544 of replies before escaping). Eight frames each way rather than one: a line that
// garbles only some of its frames is caught too.
constexpr int kCheckFrames = 8;
constexpr int kCheckBytes = 512;
constexpr int kReportBytes = 8 + 40;  // names, then framing errors, overruns and the digest
// The stub's bound for a rate on trial (STUB_RATE_FALLBACK_US), and what the host adds to it
// for the stub's own delays before it looks at the clock.
constexpr double kStubFallback = 1.0;
constexpr double kFallbackMargin = 0.2;
// Greetings at the old rate when meeting the stub again after a failed check.
constexpr int kMeetTries = 3;
constexpr double kMeetBudget = 0.5;
// Rates a failing one steps down through.
constexpr std::array<qint32, 6> kLadder = {3000000, 2000000, 1500000, 921600, 460800, 115200};

QByteArray sha256(const QByteArray& data) {
    QByteArray digest(32, '\0');
    SHA256(reinterpret_cast<const unsigned char*>(data.constData()), size_t(data.size()),
           reinterpret_cast<unsigned char*>(digest.data()));
    return digest;
}

quint32 readLe32(const QByteArray& b, int at) {
    quint32 v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | quint8(b[at + i]);
    return v;
}

// Data of check `index` at `rate`: every byte value, the framing bytes C0 and DB among them,
// in an order that differs from check to check.
QByteArray checkData(qint32 rate, int index) {
    QByteArray data(kCheckBytes, '\0');
    quint32 x = quint32(rate) ^ (quint32(index + 1) * 0x9E3779B9u);
    for (int i = 0; i < kCheckBytes; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        data[i] = char(i < 256 ? quint8(i + x % 7) : quint8(x >> 24));
    }
    return data;
}

}  // namespace

bool MAIXLoader::line_check_available() const {
    return stub_is_builtin && (stub_caps & kCapLineCheck) != 0;
}

MAIXLoader::LineCheck MAIXLoader::line_check(qint32 rate) {
    Clock& clock = job_.clock();
    QList<QByteArray> data;
    qint64 requestBytes = 0;
    for (int i = 0; i < kCheckFrames; ++i) {
        data << checkData(rate, i);
        const QByteArray request =
            ispRequest(kCheck, le32(quint32(rate)) + le32(quint32(i)) + le32(kCheckFrames) +
                               le32(kCheckBytes) + data.last());
        requestBytes += request.size() + 2;
        try {
            write(request);
        } catch (const SerialError& e) {
            port_went_away(e);
        }
    }
    // Line times at the rate on the wire: the host port may be set to an adapter's nominal one.
    auto lineTime = [rate](qint64 bytes) { return double(bytes) * 10.0 / rate; };
    check_sent_until_ = clock.now() + lineTime(requestBytes);
    // Both directions at once (the stub answers each check as it arrives), the stub's hashing
    // and a margin for the adapters' latency.
    const double deadline =
        check_sent_until_ + lineTime(kCheckFrames * (kReportBytes + kCheckBytes + 4)) + 0.25;
    const double saved = job_.ISP_RECEIVE_TIMEOUT;
    struct Restore {
        Burnlet& job;
        double value;
        ~Restore() { job.ISP_RECEIVE_TIMEOUT = value; }
    } restore{job_, saved};
    for (int i = 0; i < kCheckFrames;) {
        const double left = deadline - clock.now();
        if (left <= 0) return LineCheck::Failed;
        job_.ISP_RECEIVE_TIMEOUT = left;
        QByteArray reply;
        try {
            reply = recv_one_return();
        } catch (const CancelError&) {
            throw;
        } catch (const SerialError& e) {
            port_went_away(e);
        } catch (const std::exception&) {
            return LineCheck::Failed;  // silence or a garbled frame
        }
        if (show_stub_text(reply)) continue;
        // A refusal of the rate that reached the host only now: the stub kept the old rate.
        if (reply.size() == 2 && late_rate_refusal(quint8(reply[0]), quint8(reply[1])))
            return LineCheck::Refused;
        const QByteArray names = le32(quint32(rate)) + le32(quint32(i));
        const int expected = 2 + kReportBytes + kCheckBytes;
        if (reply.size() != expected || quint8(reply[0]) != kCheck || quint8(reply[1]) != kOk ||
            reply.mid(2, 8) != names)
            return LineCheck::Failed;
        const quint32 framing = readLe32(reply, 10);
        const quint32 overruns = readLe32(reply, 14);
        if (framing != 0 || overruns != 0 || reply.mid(18, 32) != sha256(data[i]) ||
            reply.mid(2 + kReportBytes) != data[i]) {
            if (job_.args.verbose)
                trace(QStringLiteral("line check %1 at %2 baud: %3 framing errors, %4 overruns")
                          .arg(i)
                          .arg(rate)
                          .arg(framing)
                          .arg(overruns));
            return LineCheck::Failed;
        }
        ++i;
    }
    return LineCheck::Proved;
}

bool MAIXLoader::meet_stub_at(qint32 rate) {
    Clock& clock = job_.clock();
    // The stub goes back once it has heard nothing valid for its bound since the last check
    // that could have reached it whole.
    const double back = std::max(clock.now(), check_sent_until_) + kStubFallback + kFallbackMargin;
    clock.sleepFor(back - clock.now());
    _port->setBaudRate(host_rate_for(job_.args.Board, rate));
    _port->discardInput();
    for (int attempt = 0; attempt < kMeetTries; ++attempt) {
        checkKillExit();
        try {
            write_stored(flashGreetingRequest());
            await_reply(kMeetBudget, [](const QByteArray& r) {
                return quint8(r[0]) == FlashModeResponse::ISP_NOP && quint8(r[1]) == kOk;
            });
            return true;
        } catch (const CancelError&) {
            throw;
        } catch (const SerialError& e) {
            port_went_away(e);
        } catch (const std::exception&) {
            discard_stale_reply(0.1);
        }
    }
    return false;
}

qint32 MAIXLoader::step_down_from(qint32 failed, qint32 asked, bool inJob) {
    // Where the stub goes back to after a failed check.
    qint32 base = confirmed_rate;
    // Before a job's first block the stub is on trial at `failed` and must be met at `base`
    // first; during a job it never left `base`, the rate that stopped working.
    bool meet = !inJob;
    bool retry = false;
    for (qint32 rate = failed;;) {
        if (meet && !meet_stub_at(base)) {
            // A confirmed rate that brings the stub only damaged frames makes it go back to
            // where every host starts.
            const qint32 start = kLadder.back();
            if (base == start || !meet_stub_at(start))
                job_.fail({QStringLiteral("The stub did not answer at %1 baud after %2 baud "
                                          "failed its line check")
                               .arg(base)
                               .arg(rate)});
            base = confirmed_rate = start;
            inJob = false;
            // The check failed because the stub had gone: the same rate is tried again.
            retry = true;
        }
        meet = true;
        qint32 next = retry ? rate : 0;
        retry = false;
        for (qint32 r : kLadder) {
            if (next == 0 && r < rate) {
                next = r;
                break;
            }
        }
        if (!inJob && next <= base) {
            job_.warn({QStringLiteral("%1 baud does not work on this line; going on at %2 baud")
                           .arg(asked)
                           .arg(base)});
            return base;
        }
        if (next == 0)
            job_.fail({QStringLiteral("No line rate passed its line check after %1 baud stopped "
                                      "working (the last one tried: %2 baud)")
                           .arg(failed)
                           .arg(rate)});
        rate = next;
        try {
            write(ispRequest(isp_op::ISP_UARTHS_BAUDRATE_SET, ratePayload(quint32(rate))));
        } catch (const SerialError& e) {
            port_went_away(e);
        }
        // A rate the stub cannot make is answered at once at the old rate; the next lower one
        // is asked for then, without waiting for a way back the stub did not take.
        if (rate_refused()) {
            meet = false;
            continue;
        }
        _port->setBaudRate(host_rate_for(job_.args.Board, rate));
        const LineCheck result = line_check(rate);
        if (result == LineCheck::Refused) {
            meet = false;
            continue;
        }
        if (result == LineCheck::Proved) {
            confirmed_rate = rate;
            job_.warn({QStringLiteral("%1 baud does not work on this line; going on at %2 baud")
                           .arg(asked)
                           .arg(rate)});
            return rate;
        }
    }
}

qint32 MAIXLoader::prove_rate(qint32 asked, qint32 before) {
    confirmed_rate = before;
    if (!line_check_available()) return asked;
    switch (line_check(asked)) {
        case LineCheck::Proved:
            confirmed_rate = asked;
            return asked;
        case LineCheck::Refused:
            return before;  // late_rate_refusal has moved the host back and warned
        case LineCheck::Failed:
            break;
    }
    return step_down_from(asked, asked, false);
}

bool MAIXLoader::step_down_during_job() {
    if (!line_check_available() || stepped_down_in_job_) return false;
    const qint32 rate = confirmed_rate;
    if (rate <= kLadder.back()) return false;
    stepped_down_in_job_ = true;
    if (job_.args.verbose)
        trace(QStringLiteral("%1 failed exchanges in a row at %2 baud: stepping down")
                  .arg(kFailuresBeforeStepDown)
                  .arg(rate));
    check_sent_until_ = 0;
    step_down_from(rate, rate, true);
    return true;
}
