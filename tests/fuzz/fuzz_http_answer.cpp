// The reader of firmware-download answers. Holds that
//   - any split of the bytes reads as the whole does: the same state, body and reason;
//   - the body is never more than what arrived, and a complete body framed by Content-Length
//     is exactly that long;
//   - a failed answer says why.
// Input: one byte, the size of the pieces (0: all at once), then the answer's bytes.
#include "bridge/update/httpresponse.h"
#include "tests/fuzz/fuzzcheck.h"

namespace {

struct Read {
    HttpResponse::State state;
    QByteArray body;
    QString failure;
    qint64 length;
};

Read read(const QByteArray& bytes, int piece) {
    HttpResponse r;
    QByteArray body;
    const int step = piece > 0 ? piece : qMax(1, int(bytes.size()));
    for (int i = 0; i < bytes.size(); i += step)
        r.feed(bytes.constData() + i, qMin(step, int(bytes.size()) - i), body);
    r.closed();
    return {r.state(), body, r.failure(), r.contentLength()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const int piece = data[0];
    const QByteArray bytes(reinterpret_cast<const char*>(data + 1), int(size - 1));
    const Read whole = read(bytes, 0);
    const Read split = read(bytes, piece);
    FUZZ_CHECK(split.state == whole.state, "state %d split by %d, %d whole", int(split.state),
               piece, int(whole.state));
    FUZZ_CHECK(split.body == whole.body, "body of %d bytes split by %d, %d whole",
               int(split.body.size()), piece, int(whole.body.size()));
    FUZZ_CHECK(split.failure == whole.failure, "reason split: %s; whole: %s",
               qPrintable(split.failure), qPrintable(whole.failure));
    FUZZ_CHECK(whole.body.size() <= bytes.size(), "a body of %d from %d bytes",
               int(whole.body.size()), int(bytes.size()));
    if (whole.state == HttpResponse::State::Complete && whole.length >= 0)
        FUZZ_CHECK(whole.body.size() == whole.length, "complete with %d of %lld bytes",
                   int(whole.body.size()), static_cast<long long>(whole.length));
    if (whole.state == HttpResponse::State::Failed)
        FUZZ_CHECK(!whole.failure.isEmpty(), "failed without a reason");
    return 0;
}
