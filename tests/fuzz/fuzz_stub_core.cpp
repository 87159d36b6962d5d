// The stub's protocol core on the host fakes: raw line bytes and well-formed requests (valid
// CRC, so the fuzzer reaches the flash paths) interleaved. Holds that
//   - everything the stub sends parses as SLIP frames of op, known reason and data;
//   - a well-formed request is answered with its own op, except a rate change that switched;
//   - the flash holds exactly what acknowledged writes put there (a shadow copy), and the core
//     never programs across a page or over cells it did not erase.
#include "tests/firmware/hostwire.h"
#include "tests/firmware/stubfakes.h"
#include "tests/fuzz/fuzzcheck.h"

extern "C" {
#include "firmware/flash-stub/stub_core.h"
}

#include <fuzzer/FuzzedDataProvider.h>

#include <QtEndian>

#include <cstring>
#include <vector>

namespace {

struct Reply {
    quint8 op;
    quint8 reason;
    QByteArray data;
};

// Splits what the stub sent into frames; aborts on anything that is not clean SLIP.
std::vector<Reply> parseReplies(const QByteArray& wire) {
    std::vector<Reply> out;
    int i = 0;
    while (i < wire.size()) {
        FUZZ_CHECK(quint8(wire[i]) == 0xC0, "reply does not start with END at %d", i);
        ++i;
        QByteArray body;
        for (;;) {
            FUZZ_CHECK(i < wire.size(), "reply frame not closed");
            const quint8 c = quint8(wire[i++]);
            if (c == 0xC0) break;
            if (c == 0xDB) {
                FUZZ_CHECK(i < wire.size(), "escape at the end of the output");
                const quint8 e = quint8(wire[i++]);
                FUZZ_CHECK(e == 0xDC || e == 0xDD, "bad escape pair DB %02X", e);
                body += char(e == 0xDC ? 0xC0 : 0xDB);
            } else {
                body += char(c);
            }
        }
        FUZZ_CHECK(body.size() >= 2, "reply of %d bytes", int(body.size()));
        const quint8 reason = quint8(body[1]);
        FUZZ_CHECK(reason == 0x00 || (reason >= 0xE0 && reason <= 0xE4), "reason %02X", reason);
        out.push_back({quint8(body[0]), reason, body.mid(2)});
    }
    return out;
}

void feed(const QByteArray& wire) {
    for (char c : wire) stub_feed(uint8_t(c));
}

constexpr quint8 kOps[] = {0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The fakes are reset in place: a fresh megabyte of flash for every input would cost more
    // in page faults than the input itself.
    FakeFlash& flash = fakeFlash();
    std::fill(flash.cells.begin(), flash.cells.end(), 0xFF);
    flash.initType.reset();
    flash.erases.clear();
    flash.misuse.clear();
    fakeLine() = FakeLine{};
    stub_reset();
    static std::vector<uint8_t> shadow;
    shadow.assign(flash.cells.size(), 0xFF);
    // Raw bytes may hold a whole request that changed the flash (answered at once, or when the
    // next request's END closes it); the shadow cannot follow that.
    bool shadowKnown = true;
    FuzzedDataProvider in(data, size);

    while (in.remaining_bytes() > 0) {
        const int sentBefore = fakeLine().sent.size();
        const size_t ratesBefore = fakeLine().rates.size();
        const int kind = in.ConsumeIntegralInRange(0, 3);
        quint8 op = 0;
        QByteArray payload;
        if (kind == 0) {
            // Raw bytes: noise, partial frames, broken escapes, oversized frames.
            const size_t n = in.ConsumeIntegralInRange<size_t>(0, 80000);
            const std::string raw = in.ConsumeBytesAsString(n);
            feed(QByteArray(raw.data(), int(raw.size())));
        } else {
            op = in.PickValueInArray(kOps);
            if (in.ConsumeBool()) op = in.ConsumeIntegral<quint8>();
            if (kind == 1 && op == 0xD4) {
                // A write with a consistent head, near or across the end of the flash.
                const quint32 address = in.ConsumeBool()
                                            ? in.ConsumeIntegral<quint32>()
                                            : in.ConsumeIntegralInRange<quint32>(0, 0x110000);
                const size_t n = in.ConsumeIntegralInRange<size_t>(0, 0x10001);
                const std::string d = in.ConsumeBytesAsString(n);
                payload =
                    le32(address) + le32(quint32(d.size())) + QByteArray(d.data(), int(d.size()));
            } else if (kind == 2 && op == 0xD7) {
                payload = le32(in.ConsumeIntegralInRange<quint32>(0, 2)) + le32(0);
            } else {
                const size_t n = in.ConsumeIntegralInRange<size_t>(0, 64);
                const std::string d = in.ConsumeBytesAsString(n);
                payload = QByteArray(d.data(), int(d.size()));
            }
            feed(slip(request(op, payload)));
        }

        const std::vector<Reply> replies = parseReplies(fakeLine().sent.mid(sentBefore));
        for (const Reply& r : replies)
            if ((kind == 0 || &r != &replies.back()) && (r.op == 0xD3 || r.op == 0xD4) &&
                r.reason == 0xE0)
                shadowKnown = false;
        if (kind != 0) {
            const bool switched = op == 0xD6 && fakeLine().rates.size() > ratesBefore;
            if (switched) {
                FUZZ_CHECK(replies.empty() || replies.back().op != op,
                           "a rate change that switched was answered");
            } else {
                FUZZ_CHECK(!replies.empty(), "request %02X got no reply", op);
                const Reply& r = replies.back();
                FUZZ_CHECK(r.op == op, "request %02X answered as %02X", op, r.op);
                if (op == 0xD4 && r.reason == 0xE0) {
                    // Read from the payload: any record kind may carry a well-formed write.
                    const quint32 at = qFromLittleEndian<quint32>(payload.constData());
                    const QByteArray d = payload.mid(8);
                    std::memcpy(shadow.data() + at, d.constData(), size_t(d.size()));
                }
                if (op == 0xD3 && r.reason == 0xE0) std::fill(shadow.begin(), shadow.end(), 0xFF);
                // The fake flash never fails a read-back, so a write either lands or is refused.
                FUZZ_CHECK(!(op == 0xD4 && r.reason == 0x00), "read-back mismatch on fake flash");
            }
        }
        FUZZ_CHECK(flash.misuse.empty(), "%s", flash.misuse.c_str());
    }
    FUZZ_CHECK(!shadowKnown || flash.cells == shadow, "flash differs from the acknowledged writes");
    return 0;
}
