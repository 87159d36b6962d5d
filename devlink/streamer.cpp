/*
 * Turns method calls into debug protocol requests and reads the answers from the open serial port.
 * Command methods pack their arguments as little-endian fields, send puts the header in front, and
 * readReply or readWords collects the answer under one deadline. The bootloader methods skip that
 * header and write their words straight to the port. A request whose answer is expected must be
 * followed by its read before the next one goes out, since replies are matched to requests only by
 * order.
 */
#include "devlink/streamer.h"

#include <QtEndian>

#include <limits>

namespace {

// The byte order is fixed whatever the host uses: 0x1234 is appended as 34 12.
void putU16(QByteArray& out, quint16 v) {
    char b[2];
    qToLittleEndian(v, b);
    out.append(b, 2);
}

void putU32(QByteArray& out, quint32 v) {
    char b[4];
    qToLittleEndian(v, b);
    out.append(b, 4);
}

// Refuses a number that does not fit its field, before any byte is sent.
qint64 checked(qint64 value, qint64 min, qint64 max, const char* name) {
    if (value < min || value > max)
        throw LinkError(QStringLiteral("%1 out of range: %2 (allowed %3 to %4)")
                            .arg(QLatin1String(name))
                            .arg(value)
                            .arg(min)
                            .arg(max));
    return value;
}

quint16 u16(qint64 v, const char* name) {
    return quint16(checked(v, 0, std::numeric_limits<quint16>::max(), name));
}
// Negative values keep their two's complement bits, so -1 travels as FF FF.
quint16 s16(qint64 v, const char* name) {
    return quint16(qint16(
        checked(v, std::numeric_limits<qint16>::min(), std::numeric_limits<qint16>::max(), name)));
}
quint32 u32(qint64 v, const char* name) {
    return quint32(checked(v, 0, std::numeric_limits<quint32>::max(), name));
}

}  // namespace

// The baud rate in this text must stay equal to comm_baudrate, which is a separate constant.
const QByteArray ZorviStreamer::mode_code = QByteArrayLiteral(
    "from machine import UART\r\n"
    "repl = UART.repl_uart()\r\n"
    "repl.init(1500000, 8, None, 1, read_buf_len=2048, ide=True)\r\n"
    "\r\n");
const QByteArray ZorviStreamer::welcome_line = QByteArrayLiteral("[MaixPy] init end\r\n");
const QByteArray ZorviStreamer::prompt = QByteArrayLiteral(">>> ");

// Both arguments are kept as references, so they must outlive the streamer.
ZorviStreamer::ZorviStreamer(PortFactory& ports, Clock& clock) : ports_(ports), clock_(clock) {}

ZorviStreamer::~ZorviStreamer() = default;

SerialPort& ZorviStreamer::openPort() {
    if (!serial || !serial->isOpen())
        throw LinkError(QStringLiteral("the board's port is not open"));
    return *serial;
}

// The length field is the caller's to choose, and args are never counted in it: set_attr passes 0
// although four argument bytes follow. For opcodes with a reply it is the number of bytes wanted
// back, so fb_size sends 30 81 0C 00 00 00.
void ZorviStreamer::send(quint8 opcode, quint32 length, const QByteArray& args,
                         const QByteArray& payload) {
    SerialPort& port = openPort();
    QByteArray block;
    block.reserve(6 + args.size());
    block.append(char(USBDBG_CMD));
    block.append(char(opcode));
    putU32(block, length);
    block += args;
    port.write(block);
    // The payload goes out in a second write, which spares copying a large script or file into the
    // header block.
    if (!payload.isEmpty()) port.write(payload);
}

// Returns what arrived, possibly nothing, when time runs out. Callers that need the full count
// must compare sizes, as readWords does.
QByteArray ZorviStreamer::readReply(qint64 count) {
    SerialPort& port = openPort();
    // The whole reply shares one read timeout; it is read in bounded pieces so that a length
    // the board announced costs memory only as its bytes actually arrive.
    Deadline deadline(clock_, timeout);
    QByteArray out;
    while (out.size() < count) {
        // A reply of 153600 bytes is read as 65536, 65536 and 22528.
        const qint64 want = std::min<qint64>(count - out.size(), read_chunk);
        const QByteArray piece = port.read(want, deadline.remaining());
        out += piece;
        // A piece shorter than requested ends the reply at once, even if time is left on the
        // deadline.
        if (piece.size() < want || deadline.expired()) break;
    }
    return out;
}

QList<quint32> ZorviStreamer::readWords(qint64 count, const char* what) {
    const QByteArray reply = readReply(count * 4);
    // Throwing on a short reply lets callers index the list up to count - 1 without checking its
    // size.
    if (reply.size() < count * 4)
        throw LinkError(QStringLiteral("short reply to %1: %2 of %3 bytes")
                            .arg(QLatin1String(what))
                            .arg(reply.size())
                            .arg(count * 4));
    QList<quint32> words;
    for (qint64 i = 0; i < count; ++i)
        words.append(qFromLittleEndian<quint32>(reply.constData() + 4 * i));
    return words;
}

ZorviStreamer::Version ZorviStreamer::fw_version() {
    send(USBDBG_FW_VERSION, 12);
    const auto w = readWords(3, "the firmware version request");
    return Version{w[0], w[1], w[2]};
}

ZorviStreamer::FrameSize ZorviStreamer::fb_size() {
    send(USBDBG_FRAME_SIZE, FB_HDR_SIZE);
    const auto w = readWords(3, "the frame size request");
    return FrameSize{w[0], w[1], w[2]};
}

QByteArray ZorviStreamer::arch_str() {
    send(USBDBG_ARCH_STR, 64);
    const QByteArray reply = readReply(64);
    // A reply without a zero byte, including one cut short, is returned whole rather than treated
    // as an error.
    const qsizetype zero = reply.indexOf('\0');
    return zero < 0 ? reply : reply.left(zero);
}

void ZorviStreamer::exec_script(const QString& text) {
    // The length sent must count UTF-8 bytes, not characters: "é" is one character but two bytes.
    const QByteArray bytes = text.toUtf8();
    send(USBDBG_SCRIPT_EXEC, u32(bytes.size(), "script length"), {}, bytes);
}

void ZorviStreamer::stop_script() {
    send(USBDBG_SCRIPT_STOP, 0);
}

quint32 ZorviStreamer::script_running() {
    send(USBDBG_SCRIPT_RUNNING, 4);
    return readWords(1, "the script-running request")[0];
}

void ZorviStreamer::save_template(qint64 x, qint64 y, qint64 w, qint64 h, const QByteArray& path) {
    QByteArray body;
    putU32(body, u32(x, "x"));
    putU32(body, u32(y, "y"));
    putU32(body, u32(w, "w"));
    putU32(body, u32(h, "h"));
    body += path;
    // The path has no terminator or length of its own; its end follows from the total. Four 32-bit
    // fields and a 10-byte path give 26.
    send(USBDBG_TEMPLATE_SAVE, u32(body.size(), "template length"), {}, body);
}

void ZorviStreamer::save_descriptor(qint64 x, qint64 y, qint64 w, qint64 h,
                                    const QByteArray& path) {
    QByteArray body;
    putU16(body, u16(x, "x"));
    putU16(body, u16(y, "y"));
    putU16(body, u16(w, "w"));
    putU16(body, u16(h, "h"));
    body += path;
    // The fields are half as wide as in save_template, so the same 10-byte path gives a length of
    // 18.
    send(USBDBG_DESCRIPTOR_SAVE, u32(body.size(), "descriptor length"), {}, body);
}

void ZorviStreamer::set_attr(qint64 attr, qint64 value) {
    QByteArray args;
    putU16(args, s16(attr, "attribute"));
    putU16(args, s16(value, "attribute value"));
    send(USBDBG_ATTR_WRITE, 0, args);
}

QByteArray ZorviStreamer::get_attr(qint64 attr) {
    QByteArray args;
    putU16(args, s16(attr, "attribute"));
    // The 1 is the size of the reply; the two attribute bytes are not counted.
    send(USBDBG_ATTR_READ, 1, args);
    return readReply(1);
}

void ZorviStreamer::reset_board() {
    send(USBDBG_SYS_RESET, 0);
}

void ZorviStreamer::enable_fb(qint64 enable) {
    QByteArray args;
    putU16(args, u16(enable, "enable flag"));
    send(USBDBG_FB_ENABLE, 0, args);
}

quint32 ZorviStreamer::query_status() {
    send(USBDBG_QUERY_STATUS, 4);
    return readWords(1, "the status request")[0];
}

quint32 ZorviStreamer::tx_buf_len() {
    send(USBDBG_TX_BUF_LEN, 4);
    return readWords(1, "the transmit buffer length request")[0];
}

QByteArray ZorviStreamer::tx_buf(qint64 count) {
    // The range check comes before the request, so a negative count throws with nothing sent.
    const quint32 n = u32(count, "count");
    send(USBDBG_TX_BUF, n);
    return readReply(n);
}

std::optional<QByteArray> ZorviStreamer::tx_dump() {
    if (!connected) return std::nullopt;
    // Two exchanges: the length is asked first so that the second request names exactly the bytes
    // waiting. With zero waiting, the second is skipped.
    const quint32 n = tx_buf_len();
    if (n == 0) return std::nullopt;
    return tx_buf(n);
}

bool ZorviStreamer::bootloader_start() {
    QByteArray word;
    putU32(word, BOOTLDR_START);
    openPort().write(word);
    // False means a different word came back; a missing or short answer throws LinkError from
    // readWords instead.
    return readWords(1, "the bootloader start word")[0] == BOOTLDR_START;
}

void ZorviStreamer::bootloader_reset() {
    QByteArray word;
    putU32(word, BOOTLDR_RESET);
    openPort().write(word);
}

void ZorviStreamer::flash_erase(qint64 sector) {
    const quint32 s = u32(sector, "sector");
    QByteArray block;
    putU32(block, BOOTLDR_ERASE);
    putU32(block, s);
    // Command and sector go out in one write: sector 2 is sent as 04 00 CD AB 02 00 00 00. No
    // answer is read.
    openPort().write(block);
}

void ZorviStreamer::flash_write(const QByteArray& data) {
    QByteArray block;
    block.reserve(4 + data.size());
    // The data follows the command word unchanged, and its size is neither checked nor sent.
    // Nothing is read back, so a return tells only that the bytes were handed to the port.
    putU32(block, BOOTLDR_WRITE);
    block += data;
    openPort().write(block);
}
