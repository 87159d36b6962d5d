// The stub's streaming deflate decoder and SHA-256, with zlib and OpenSSL as the reference. The
// input is either a raw deflate stream as it stands (mode 0) or data that zlib deflates first,
// with sync flushes at chosen points and a chosen level and strategy (mode 1); either way the
// stream is fed to the decoder in chosen pieces, each into an output area of a chosen size.
// Holds that
//   - when zlib decodes the stream to its end, the decoder ends it too, with exactly zlib's
//     output, unless an output area was too small for what the piece decoded to;
//   - when zlib finds the stream damaged, the decoder never ends it with success;
//   - when zlib needs more input, the decoder does not end the stream either, and its output
//     is a prefix of zlib's;
//   - the decoder never writes past its output area (each is its own allocation) and never
//     reports more output than the room it had;
//   - SHA-256 of the input bytes, given in the same pieces, is OpenSSL's.
#include "tests/fuzz/fuzzcheck.h"

extern "C" {
#include "firmware/flash-stub/inflate.h"
#include "firmware/flash-stub/sha256.h"
}

#include <fuzzer/FuzzedDataProvider.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// More output than this from one input is not compared: a few kilobytes of deflate can stand
// for megabytes, which would only slow the run down.
constexpr size_t kMaxOutput = 1 << 20;

enum class Verdict { End, Damaged, Incomplete, TooLarge };

struct Reference {
    Verdict verdict;
    Bytes out;
};

Reference zlibInflate(const Bytes& stream) {
    Reference r{Verdict::Incomplete, {}};
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) std::abort();
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = uInt(stream.size());
    uint8_t buffer[16384];
    for (;;) {
        z.next_out = buffer;
        z.avail_out = sizeof buffer;
        const int rc = inflate(&z, Z_NO_FLUSH);
        r.out.insert(r.out.end(), buffer, buffer + (sizeof buffer - z.avail_out));
        if (r.out.size() > kMaxOutput) {
            r.verdict = Verdict::TooLarge;
            break;
        }
        if (rc == Z_STREAM_END) {
            r.verdict = Verdict::End;
            break;
        }
        if (rc == Z_DATA_ERROR) {
            r.verdict = Verdict::Damaged;
            break;
        }
        // Z_BUF_ERROR: no progress possible, all input taken and the stream not ended.
        if (rc != Z_OK) break;
        if (z.avail_in == 0 && z.avail_out != 0) break;
    }
    inflateEnd(&z);
    return r;
}

// zlib's raw deflate of `data`, flushed (Z_SYNC_FLUSH) after each of the given lengths.
Bytes zlibDeflate(const Bytes& data, int level, int strategy, const std::vector<size_t>& cuts) {
    z_stream z{};
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) std::abort();
    Bytes out(deflateBound(&z, uLong(data.size())) + 64 * (cuts.size() + 2));
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    size_t at = 0;
    auto push = [&](size_t n, int flush) {
        z.next_in = const_cast<Bytef*>(data.data() + at);
        z.avail_in = uInt(n);
        at += n;
        const int rc = deflate(&z, flush);
        // A flush right after another one has nothing to do: Z_BUF_ERROR, and no harm.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) std::abort();
        if (z.avail_in != 0) std::abort();
    };
    for (size_t cut : cuts) push(std::min(cut, data.size() - at), Z_SYNC_FLUSH);
    push(data.size() - at, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Feeds `stream` in pieces of the given lengths (the rest in one last piece), each with its
// own output area, and checks the decoder's answers against zlib's.
void checkInflate(const Bytes& stream, const std::vector<size_t>& pieces,
                  const std::vector<uint32_t>& rooms) {
    const Reference ref = zlibInflate(stream);
    if (ref.verdict == Verdict::TooLarge) return;

    static inflate_state state;
    stub_inflate_init(&state);
    Bytes out;
    int status = INFLATE_MORE;
    size_t at = 0;
    bool outputShort = false;
    for (size_t i = 0; at < stream.size() || i == 0; ++i) {
        const size_t n =
            i < pieces.size() ? std::min(pieces[i], stream.size() - at) : stream.size() - at;
        // The room: either the chosen size or more than is left of zlib's output.
        const size_t left = ref.out.size() > out.size() ? ref.out.size() - out.size() : 0;
        const uint32_t room = i < rooms.size() ? rooms[i] : uint32_t(left + 1024);
        std::unique_ptr<uint8_t[]> area(new uint8_t[room]);
        uint32_t produced = 0xFFFFFFFF;
        status =
            stub_inflate_feed(&state, stream.data() + at, uint32_t(n), area.get(), room, &produced);
        at += n;
        if (status >= 0) {
            FUZZ_CHECK(produced <= room, "produced %u with room %u", produced, room);
            out.insert(out.end(), area.get(), area.get() + produced);
        }
        FUZZ_CHECK(out.size() <= ref.out.size() || ref.verdict == Verdict::Damaged,
                   "decoded %zu bytes, zlib %zu", out.size(), ref.out.size());
        if (status == INFLATE_ERR_OUTPUT) outputShort = true;
        if (status != INFLATE_MORE) break;
    }

    switch (ref.verdict) {
        case Verdict::End:
            if (outputShort) {
                // Only a piece that really decodes to more than its room may be refused.
                FUZZ_CHECK(ref.out.size() > out.size(), "output refused with nothing left");
                break;
            }
            FUZZ_CHECK(status == INFLATE_DONE, "zlib ends the stream, the decoder says %d", status);
            FUZZ_CHECK(out == ref.out, "output differs: %zu bytes, zlib %zu", out.size(),
                       ref.out.size());
            break;
        case Verdict::Damaged:
            FUZZ_CHECK(status != INFLATE_DONE, "zlib rejects the stream, the decoder ends it");
            break;
        case Verdict::Incomplete:
            // The decoder may see damage sooner than zlib, which decodes code lengths even
            // with an empty code-length code and fails only at the first literal.
            FUZZ_CHECK(status != INFLATE_DONE && status != INFLATE_ERR_CARRY,
                       "zlib wants more input, the decoder says %d", status);
            FUZZ_CHECK(std::equal(out.begin(), out.end(), ref.out.begin()),
                       "output of an unfinished stream is not a prefix of zlib's");
            break;
        case Verdict::TooLarge:
            break;
    }
}

void checkSha256(const Bytes& data, const std::vector<size_t>& pieces) {
    sha256_state s;
    stub_sha256_init(&s);
    size_t at = 0;
    for (size_t p : pieces) {
        const size_t n = std::min(p, data.size() - at);
        stub_sha256_update(&s, data.data() + at, uint32_t(n));
        at += n;
    }
    stub_sha256_update(&s, data.data() + at, uint32_t(data.size() - at));
    uint8_t ours[32];
    stub_sha256_final(&s, ours);
    uint8_t theirs[32];
    SHA256(data.data(), data.size(), theirs);
    FUZZ_CHECK(std::memcmp(ours, theirs, 32) == 0, "SHA-256 of %zu bytes differs", data.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const bool roundTrip = in.ConsumeBool();
    std::vector<size_t> pieces(in.ConsumeIntegralInRange<size_t>(0, 12));
    for (size_t& p : pieces) p = in.ConsumeIntegralInRange<size_t>(0, 1500);
    std::vector<uint32_t> rooms(in.ConsumeIntegralInRange<size_t>(0, 3));
    for (uint32_t& r : rooms) r = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
    int level = 0, strategy = 0;
    if (roundTrip) {
        level = in.ConsumeIntegralInRange(0, 9);
        constexpr int kStrategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE,
                                       Z_FIXED};
        strategy = kStrategies[in.ConsumeIntegralInRange(0, 4)];
    }
    const Bytes payload = in.ConsumeRemainingBytes<uint8_t>();

    checkSha256(payload, pieces);
    if (!roundTrip) {
        checkInflate(payload, pieces, rooms);
        return 0;
    }
    // The flush points reuse the piece lengths: blocks then end at other places than where the
    // decoder's pieces do.
    const Bytes stream = zlibDeflate(payload, level, strategy, pieces);
    const Reference ref = zlibInflate(stream);
    FUZZ_CHECK(ref.verdict == Verdict::End && ref.out == payload, "zlib's own round trip");
    checkInflate(stream, std::vector<size_t>(pieces.rbegin(), pieces.rend()), rooms);
    return 0;
}
