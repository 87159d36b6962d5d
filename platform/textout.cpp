/*
 * Offers text to the console first and encodes it to bytes only when write_console() declines.
 */
#include "platform/textout.h"

namespace textout {
namespace {
void writeBytes(std::FILE* stream, const QByteArray& bytes) {
    // The explicit size lets text that holds a NUL go out whole.
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    std::fflush(stream);
}
}  // namespace

void write_local(std::FILE* stream, const QString& text) {
    if (!write_console(stream, text)) writeBytes(stream, text.toLocal8Bit());
}

void write_utf8(std::FILE* stream, const QString& text) {
    if (!write_console(stream, text)) writeBytes(stream, text.toUtf8());
}

}  // namespace textout
