// The board link's frame path: the frame-size reply, then the frame bytes as grayscale, RGB565
// or JPEG, two frames in a row (the second may reuse the first one's buffer). Holds that
//   - the dump asks for exactly the byte count the size reply implies;
//   - a decoded frame is a message of 0xAB 0xCD and width * height opaque RGBA pixels, grey
//     pixels carry their byte in all three channels, and a raw frame of the right length is
//     never dropped;
//   - a frame handed out earlier is never changed by a later decode.
#include "devlink/linkerror.h"
#include "devlink/streamer.h"
#include "serial/fakeport.h"
#include "serial/logline.h"
#include "tests/fuzz/fuzzcheck.h"

#include <QtEndian>

#include <fuzzer/FuzzedDataProvider.h>
#include <turbojpeg.h>

#include <deque>

namespace {

// Answers each write of the host with the next prepared reply.
class ReplyDevice : public Device {
  public:
    std::deque<QByteArray> replies;
    void received(const QByteArray&) override {
        if (replies.empty()) return;
        const QByteArray r = replies.front();
        replies.pop_front();
        if (!r.isEmpty()) wire()->send(r);
    }
};

QByteArray le32(quint32 v) {
    QByteArray out(4, '\0');
    qToLittleEndian(v, out.data());
    return out;
}

struct Planned {
    quint32 width, height, pixelSize;
    QByteArray bytes;
};

Planned plan(FuzzedDataProvider& in) {
    Planned p{};
    const int kind = in.ConsumeIntegralInRange(0, 2);
    if (kind < 2) {
        // Raw: a small picture and about the bytes it needs.
        p.pixelSize = quint32(kind + 1);
        p.width = in.ConsumeIntegralInRange<quint32>(0, 64);
        p.height = in.ConsumeIntegralInRange<quint32>(0, 64);
        if (in.ConsumeIntegralInRange(0, 7) == 0) p.width = in.ConsumeIntegral<quint32>();
        qint64 n = qint64(p.width) * p.height * p.pixelSize;
        if (in.ConsumeIntegralInRange(0, 3) == 0) n += in.ConsumeIntegralInRange(-3, 3);
        const std::string b = in.ConsumeBytesAsString(size_t(std::clamp<qint64>(n, 0, 70000)));
        p.bytes = QByteArray(b.data(), int(b.size()));
        return p;
    }
    // JPEG: the size words are the byte count, with the picture's own size or a fuzzed one.
    const std::string b = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 70000));
    p.bytes = QByteArray(b.data(), int(b.size()));
    p.pixelSize = quint32(p.bytes.size());
    int w = 0, h = 0, sub = 0, colours = 0;
    tjhandle t = tjInitDecompress();
    const bool known = tjDecompressHeader3(t, reinterpret_cast<const uchar*>(p.bytes.constData()),
                                           ulong(p.bytes.size()), &w, &h, &sub, &colours) == 0;
    tjDestroy(t);
    if (known && in.ConsumeBool()) {
        p.width = quint32(w);
        p.height = quint32(h);
    } else {
        p.width = in.ConsumeIntegralInRange<quint32>(0, 5000);
        p.height = in.ConsumeIntegralInRange<quint32>(0, 5000);
    }
    return p;
}

void checkFrame(const Planned& p, const std::optional<DumpResult>& r) {
    const qint64 expected = qint64(p.width) * p.height * p.pixelSize;
    const bool raw = p.pixelSize == 1 || p.pixelSize == 2;
    // The link reads only the bytes it asked for; more stay on the line.
    const qint64 received = std::min<qint64>(p.bytes.size(), raw ? expected : p.pixelSize);
    if (p.width == 0) {
        FUZZ_CHECK(!r, "a frame from a zero-width size reply");
        return;
    }
    if (raw && received == expected && Frame::messageSize(p.width, p.height) < (1 << 30))
        FUZZ_CHECK(r.has_value(), "a whole raw frame of %ux%u was dropped", p.width, p.height);
    if (raw && received != expected) FUZZ_CHECK(!r, "a cut frame was kept");
    if (!r) return;
    FUZZ_CHECK(r->width == p.width && r->height == p.height, "size changed");
    const QByteArray& m = r->image.message;
    FUZZ_CHECK(m.size() == Frame::messageSize(p.width, p.height), "message of %d bytes",
               int(m.size()));
    FUZZ_CHECK(quint8(m[0]) == 0xAB && quint8(m[1]) == 0xCD, "message prefix");
    const auto* px = reinterpret_cast<const quint8*>(m.constData()) + 2;
    for (qint64 i = 0; i < qint64(p.width) * p.height; ++i) {
        FUZZ_CHECK(px[4 * i + 3] == 255, "pixel %lld not opaque", (long long)i);
        if (p.pixelSize == 1)
            FUZZ_CHECK(px[4 * i] == quint8(p.bytes[int(i)]) && px[4 * i + 1] == px[4 * i] &&
                           px[4 * i + 2] == px[4 * i],
                       "grey pixel %lld", (long long)i);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto quiet = logline::setSink([](const QString&) {});
    FuzzedDataProvider in(data, size);
    const Planned first = plan(in);
    const Planned second = plan(in);

    ReplyDevice device;  // outlives the bus, which refers to it to the end
    VirtualClock clock{0};
    FakeSerialBus bus{clock};
    const QString name = QStringLiteral("COM5");
    bus.plug(PortInfo{name, QStringLiteral("USB Serial"), usbHwid(0x1A86, 0x7523), 0x1A86, 0x7523},
             &device);
    ZorviStreamer streamer{bus, clock};
    streamer.serial = bus.create(name);
    streamer.serial->setBaudRate(ZorviStreamer::comm_baudrate);
    streamer.serial->open();
    streamer.connected = true;

    std::optional<QByteArray> kept;  // a deep copy of the first frame's message
    std::optional<DumpResult> firstResult;
    for (const Planned* p : {&first, &second}) {
        device.replies = {le32(p->width) + le32(p->height) + le32(p->pixelSize), p->bytes};
        bus.clearEvents(name);
        const quint64 count =
            p->pixelSize > 2 ? p->pixelSize : quint64(p->width) * p->height * p->pixelSize;
        std::optional<DumpResult> r;
        try {
            r = streamer.fb_dump();
        } catch (const LinkError&) {
            FUZZ_CHECK(count > 0xFFFFFFFFull, "link error for a frame of %llu bytes",
                       (unsigned long long)count);
            continue;
        }
        checkFrame(*p, r);
        if (p->width != 0) {
            QList<QByteArray> writes;
            for (const FakeLineEvent& e : bus.events(name))
                if (e.kind == FakeLineEvent::Write) writes.append(e.data);
            {
                FUZZ_CHECK(writes.size() == 2 && writes[1].size() == 6 &&
                               quint8(writes[1][1]) == ZorviStreamer::USBDBG_FRAME_DUMP &&
                               qFromLittleEndian<quint32>(writes[1].constData() + 2) == count,
                           "the dump request does not ask for %llu bytes",
                           (unsigned long long)count);
            }
        }
        if (p == &first && r) {
            firstResult = r;
            kept = QByteArray(r->image.message.constData(), r->image.message.size());
        }
        // Bytes beyond what the dump asked for stay on the line and would be read as the next
        // size reply: the link does not resynchronise, so the second frame's plan would not hold.
        if (p->width != 0 && quint64(p->bytes.size()) > count) break;
    }
    if (kept) FUZZ_CHECK(firstResult->image.message == *kept, "an earlier frame was changed");
    return 0;
}
