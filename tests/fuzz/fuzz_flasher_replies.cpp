// The flasher's side of the line: SLIP framing both ways and the parsing of boot ROM and stub
// replies, debug texts included. Holds that
//   - any payload the loader frames comes back unchanged through both packet readers;
//   - raw line bytes end in a payload, a time-out or a framing error, never more payload bytes
//     than arrived, and the port stays open unless a framing error closed it;
//   - debug text is accepted exactly when it is well-formed UTF-8 (Qt's decoder as the oracle:
//     decoding and encoding again gives the same bytes) and is then returned unchanged.
#include "flasher/job/errors.h"
#include "flasher/protocol/isppacket.h"
#include "tests/fuzz/flasherrig.h"
#include "tests/fuzz/fuzzcheck.h"

#include <fuzzer/FuzzedDataProvider.h>

namespace {

QByteArray toBytes(const std::string& s) {
    return QByteArray(s.data(), int(s.size()));
}

void roundTrip(const QByteArray& payload) {
    QByteArray wire;
    {
        FlasherRig rig;
        MAIXLoader& loader = rig.open();
        const qint64 n = loader.write(payload);
        wire = rig.bus.written(FlasherRig::kPort);
        FUZZ_CHECK(n == wire.size(), "write reported %lld of %d bytes", n, int(wire.size()));
        FUZZ_CHECK(wire.count(char(0xC0)) == 2, "END inside a frame");
    }
    for (int reader = 0; reader < 2; ++reader) {
        FlasherRig rig;
        MAIXLoader& loader = rig.open();
        rig.device.feed(wire);
        const QByteArray back = reader == 0 ? loader.recv_one_return() : loader.read();
        FUZZ_CHECK(back == payload, "reader %d changed a payload of %d bytes", reader,
                   int(payload.size()));
    }
}

void rawLine(const QByteArray& line, bool streamReader) {
    FlasherRig rig;
    MAIXLoader& loader = rig.open();
    rig.device.feed(line);
    qint64 received = 0;
    for (int i = 0; i < 64; ++i) {
        try {
            received += (streamReader ? loader.read() : loader.recv_one_return()).size();
        } catch (const TimeoutError&) {
            FUZZ_CHECK(rig.portOpen(), "a time-out closed the port");
            break;
        } catch (const FlasherError&) {
            FUZZ_CHECK(!rig.portOpen(), "a framing error left the port open");
            break;
        }
        FUZZ_CHECK(received <= line.size(), "more payload than line bytes");
    }
}

bool wellFormedUtf8(const QByteArray& b) {
    return QString::fromUtf8(b.constData(), b.size()).toUtf8() == b;
}

void replies(const QByteArray& reply) {
    FlasherRig rig;
    const bool debug = reply.size() >= 2 && quint8(reply[0]) == 0xD1;
    const bool utf8 = wellFormedUtf8(reply.mid(2));
    try {
        const ResponseTriple r = ISPResponse::parse(reply, rig.job);
        FUZZ_CHECK(r.op == quint8(reply[0]) && r.reason == quint8(reply[1]),
                   "op or reason changed");
        const bool warned = !rig.logged.isEmpty();
        FUZZ_CHECK(warned == (!ISPResponse::isOperation(r.op) || (debug && !utf8)),
                   "warning given wrongly for op %02X", r.op);
        if (debug && utf8) FUZZ_CHECK(r.text.toUtf8() == reply.mid(2), "ISP debug text changed");
        if (!debug || !utf8) FUZZ_CHECK(r.text.isEmpty(), "text for a reply without text");
    } catch (const ShortResponseError&) {
        FUZZ_CHECK(reply.size() < 2, "short-response error for %d bytes", int(reply.size()));
    }
    try {
        const ResponseTriple r = FlashModeResponse::parse(reply);
        FUZZ_CHECK(FlashModeResponse::isOperation(r.op), "unlisted op %02X accepted", r.op);
        FUZZ_CHECK(!debug || utf8, "malformed debug text accepted");
        if (debug) FUZZ_CHECK(r.text.toUtf8() == reply.mid(2), "stub debug text changed");
    } catch (const ShortResponseError&) {
        FUZZ_CHECK(reply.size() < 2, "short-response error for %d bytes", int(reply.size()));
    } catch (const InvalidValueError&) {
        FUZZ_CHECK(!FlashModeResponse::isOperation(quint8(reply[0])) || (debug && !utf8),
                   "a well-formed reply refused");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const int mode = in.ConsumeIntegralInRange(0, 3);
    const QByteArray rest = toBytes(in.ConsumeRemainingBytesAsString());
    switch (mode) {
        case 0:
            roundTrip(rest);
            break;
        case 1:
        case 2:
            rawLine(rest, mode == 2);
            break;
        default:
            replies(rest);
            break;
    }
    return 0;
}
