/*
 * Decodes in two passes: the first keeps only alphabet characters and "=", the second turns each
 * group of four into up to three bytes, and a malformed group throws, so no partial result is
 * returned.
 */
#include "strictbase64.h"

namespace {
// Gives -1 for "=" as well, so both passes test for padding separately.
int valueOf(char16_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

QByteArray decodeBase64Strict(const QString& text) {
    QByteArray kept;
    kept.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c == '=' || valueOf(c) >= 0) kept.append(static_cast<char>(c));
    }
    // Keeps kept[i + k] in range below; empty text passes and decodes to an empty array.
    if (kept.size() % 4 != 0)
        throw Base64Error("Incorrect padding: " + std::to_string(kept.size()) +
                          " Base64 characters are not a multiple of 4");

    QByteArray out;
    out.reserve(kept.size() / 4 * 3);
    for (int i = 0; i < kept.size(); i += 4) {
        const bool last = i + 4 == kept.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = kept[i + k];
            if (c == '=') {
                v[k] = 0;
                ++pad;
            } else {
                // A data character after "=" means the padding sat in the middle.
                if (pad > 0) throw Base64Error("Invalid Base64: data after padding");
                v[k] = valueOf(static_cast<unsigned char>(c));
            }
        }
        if (pad > 2 || (pad > 0 && !last)) throw Base64Error("Invalid Base64 padding");
        // Padding counts as zero bits: "TQ==" gives 19, 16, 0, 0, so word is 0x4D0000 and, with
        // pad 2, only the byte 0x4D is appended.
        const quint32 word =
            (quint32(v[0]) << 18) | (quint32(v[1]) << 12) | (quint32(v[2]) << 6) | quint32(v[3]);
        out.append(static_cast<char>(word >> 16));
        if (pad < 2) out.append(static_cast<char>((word >> 8) & 0xFF));
        if (pad < 1) out.append(static_cast<char>(word & 0xFF));
    }
    return out;
}
