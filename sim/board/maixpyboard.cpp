/*
 * Models a camera board as a state machine fed by received(). A restart boots through timed text
 * lines into the REPL, where an init line with ide=True switches to a binary protocol; ideBytes()
 * then cuts the input into commands, command() acts on them and reply() sends the answers. Entry
 * points that touch the board's state and the timer callbacks take mutex_, and the helpers they
 * call expect it held. Callbacks remember the generation_ they were made in and do nothing once a
 * restart has raised it.
 */
#include "sim/board/maixpyboard.h"

#include <algorithm>
#include <QCryptographicHash>
#include <QList>
#include <QRegularExpression>
#include <QtEndian>

#include <turbojpeg.h>

namespace {

constexpr quint8 kMarker = 0x30;
// Set again on each restart, whatever rate the mode switch had chosen.
constexpr qint32 kReplRate = 115200;
// Larger payloads than this are not buffered: the header is dropped and the bytes resync.
// Room for a 16 MiB file together with its digest and a long name.
constexpr quint32 kMaxPayload = 16u * 1024 * 1024 + 64 * 1024;
constexpr double kLineGap = 0.02;      // between start-up lines
constexpr double kChatterGap = 0.005;  // between chatter lines: never a 10 ms pause
constexpr double kSwitchDelay = 0.05;  // from running the mode switch to serving IDE mode

const QList<QByteArray> kStartupText = {
    "\r\nZorviCam K210 board\r\n",
    "[MaixPy] cpu 400 MHz, kpu 400 MHz\r\n",
    "[MaixPy] flash 16 MiB, sram 6 MiB\r\n",
    "[MaixPy] gc heap ready\r\n",
    "[MaixPy] init end\r\n",
};

// Argument bytes behind the header that the length field does not count.
int extraArgs(quint8 opcode) {
    // These bytes sit between the six-byte header and the payload. 0x0B carries two 16-bit values,
    // the other two carry one; a wrong count here would shift the parsing of everything behind it.
    switch (opcode) {
        case 0x8A:
            return 2;
        case 0x0B:
            return 4;
        case 0x0D:
            return 2;
        default:
            return 0;
    }
}

// Packs the values as 32-bit words, low byte first on any host: words({1}) gives 01 00 00 00.
QByteArray words(std::initializer_list<quint32> values) {
    QByteArray out;
    for (quint32 v : values) {
        char b[4];
        qToLittleEndian(v, b);
        out.append(b, 4);
    }
    return out;
}

}  // namespace

MaixPyBoard::MaixPyBoard() : MaixPyBoard(Options{}) {}

MaixPyBoard::MaixPyBoard(Options options) : options_(options) {}

void MaixPyBoard::attach(Wire* wire) {
    std::lock_guard lock(mutex_);
    Device::attach(wire);
}

void MaixPyBoard::opened() {
    std::lock_guard lock(mutex_);
    // Opening a port raises the modem lines unless told otherwise; the release that follows is
    // what restarts the board.
    linesHeld_ = true;
    // A wire without modem lines cannot deliver that release, so the connection itself restarts
    // the board.
    if (wire() && !wire()->carriesLines()) restart();
}

void MaixPyBoard::closed() {
    std::lock_guard lock(mutex_);
    // Nobody listens any more: endless output stops; a boot or mode switch under way goes on.
    ++chatterGeneration_;
}

void MaixPyBoard::linesChanged(bool dtr, bool rts) {
    std::lock_guard lock(mutex_);
    const bool held = dtr || rts;
    // Only the step from held to fully released restarts the board. Going from both lines on to
    // RTS alone does nothing; dropping RTS as well then restarts it.
    if (linesHeld_ && !held) restart();
    linesHeld_ = held;
}

void MaixPyBoard::restart() {
    // Raised first, which disarms the callbacks still waiting from the previous run: boot lines, a
    // mode switch, chatter and late replies.
    ++generation_;
    ++restarts_;
    state_ = State::Booting;
    line_.clear();
    in_.clear();
    camera_ = scriptRunning_ = fbEnabled_ = false;
    // Without a wire no boot is scheduled, and the board stays in Booting until a later restart.
    if (!wire()) return;
    wire()->setRate(kReplRate);
    const quint64 gen = generation_;
    for (int i = 0; i < kStartupText.size(); ++i) {
        const bool last = i == kStartupText.size() - 1;
        // Line i comes at bootDelay + i * 0.02 s, so the fifth and last follows the first by 0.08
        // s.
        wire()->after(options_.bootDelay + i * kLineGap, [this, gen, i, last] {
            std::lock_guard lock(mutex_);
            if (gen != generation_) return;
            QByteArray text = kStartupText[i];
            if (last && options_.textAfterWelcome) text += "MicroPython ready\r\n>>> ";
            send(text);
            // Input counts only from here on; received() drops whatever comes during the boot.
            if (last) state_ = State::Repl;
        });
    }
}

void MaixPyBoard::send(const QByteArray& bytes) {
    // The silent option mutes the board at this one point, while its state goes on changing as
    // usual.
    if (!options_.silent && wire()) wire()->send(bytes);
}

void MaixPyBoard::received(const QByteArray& bytes) {
    std::lock_guard lock(mutex_);
    switch (state_) {
        case State::Repl:
            replBytes(bytes);
            break;
        case State::Ide:
            in_ += bytes;
            ideBytes();
            break;
        default:
            break;  // booting, switching or off: input is lost
    }
}

void MaixPyBoard::replBytes(const QByteArray& bytes) {
    if (options_.noPrompt) return;
    for (char c : bytes) {
        // runLine() may have left the REPL in the middle of this buffer; the bytes behind that
        // line are lost.
        if (state_ != State::Repl) return;
        // Ctrl-C throws away the half-typed line and, unless chatter is switched on, shows a new
        // prompt.
        if (c == '\x03') {
            line_.clear();
            if (options_.endlessChatter) {
                startChatter(generation_);
                return;
            }
            send("\r\n>>> ");
        } else if (c == '\r') {
            send("\r\n");
            const QByteArray line = line_;
            line_.clear();
            runLine(line);
        } else if (c == '\n') {
            // Line ends are taken at CR; the LF of a CR LF pair is ignored.
        } else {
            line_ += c;
            // Typed bytes are echoed one by one, so a client reads its own line back before the
            // answer.
            send(QByteArray(1, c));
        }
    }
}

void MaixPyBoard::runLine(const QByteArray& line) {
    // Matches a line such as repl.init(1500000,ide=True), where the second group, 1500000, is the
    // new rate.
    static const QRegularExpression ideInit(
        QStringLiteral(R"(^\s*(\w+)\.init\(\s*(\d+)\s*,.*ide\s*=\s*True)"));
    const auto m = ideInit.match(QString::fromUtf8(line));
    // No Python is run: any other line, even an empty one, just gets the next prompt.
    if (!m.hasMatch()) {
        send(">>> ");
        return;
    }
    // The REPL port is re-initialised: no prompt, and from a moment later the debug protocol
    // at the new rate.
    const qint32 rate = m.captured(2).toInt();
    // Set before the delay starts, so that input arriving in between is dropped and not taken as
    // REPL text.
    state_ = State::Switching;
    const quint64 gen = generation_;
    // The old rate holds until the callback runs, which leaves the echoed line time to go out at
    // it.
    wire()->after(kSwitchDelay, [this, gen, rate] {
        std::lock_guard lock(mutex_);
        if (gen != generation_) return;
        wire()->setRate(rate);
        in_.clear();
        state_ = State::Ide;
    });
}

void MaixPyBoard::startChatter(quint64 gen) {
    const quint64 chatter = chatterGeneration_;
    chatterLine(gen, chatter);
}

void MaixPyBoard::chatterLine(quint64 gen, quint64 chatter) {
    // This check is what ends the chain: a restart changes the first number and a closed
    // connection the second, so the next timer call returns without arming another.
    if (gen != generation_ || chatter != chatterGeneration_ || !wire()) return;
    send(QStringLiteral("sensor log %1: exposure adjusted\r\n")
             .arg(++chatterLines_, 8, 10, QLatin1Char('0'))
             .toUtf8());
    wire()->after(kChatterGap, [this, gen, chatter] {
        std::lock_guard lock(mutex_);
        chatterLine(gen, chatter);
    });
}

void MaixPyBoard::ideBytes() {
    for (;;) {
        // Tested on each pass because a command may restart the board, which leaves Ide and
        // empties in_. An incomplete command stays in the buffer until received() adds the rest.
        if (state_ != State::Ide || in_.isEmpty()) return;
        if (quint8(in_[0]) != kMarker) {
            if (!handleBootloaderWord()) return;
            continue;
        }
        // The header is the marker, the opcode and a little-endian 32-bit length.
        if (in_.size() < 6) return;
        const quint8 opcode = quint8(in_[1]);
        const quint32 length = qFromLittleEndian<quint32>(in_.constData() + 2);
        const int extra = extraArgs(opcode);
        // The top bit of the opcode decides what the length means: from 0x80 up it is the number
        // of reply bytes wanted, below that the size of the payload that follows.
        const bool hasReply = opcode >= 0x80;
        if (!hasReply && length > kMaxPayload) {
            in_.remove(0, 6);
            continue;
        }
        // 0x0B with length 0 takes 6 + 4 = 10 bytes. 0x80 with length 12 takes just 6, since the
        // 12 counts the reply.
        const qsizetype total = 6 + extra + (hasReply ? 0 : qsizetype(length));
        if (in_.size() < total) return;
        const QByteArray args = in_.mid(6, extra);
        const QByteArray payload = hasReply ? QByteArray() : in_.mid(6 + extra, length);
        // args and payload are copies, so neither this nor a restart inside command() touches
        // them.
        in_.remove(0, total);
        command(opcode, length, args, payload);
        // TcpDeviceHost::vanish() calls closed() before it returns, while received() still holds
        // mutex_, so the same thread has to be able to lock it again.
        if (opcode == options_.vanishOnOpcode) {
            // Pulled out after whatever part of the reply was already on its way.
            wire()->vanish();
            return;
        }
    }
}

// The bootloader words come without a header. False when more bytes are needed.
bool MaixPyBoard::handleBootloaderWord() {
    if (in_.size() < 4) return false;
    const quint32 word = qFromLittleEndian<quint32>(in_.constData());
    switch (word) {
        case 0xABCD0001:
            in_.remove(0, 4);
            send(words({0xABCD0001}));
            return true;
        case 0xABCD0002:
            in_.clear();
            // restart() leaves Ide, so false is returned to end the parsing loop.
            restart();
            return false;
        case 0xABCD0004:
            // This word is followed by four more bytes; both are dropped together once they are
            // there.
            if (in_.size() < 8) return false;
            in_.remove(0, 8);
            return true;
        case 0xABCD0008:
            // The data has no length field: everything that came with it belongs to it.
            in_.clear();
            return false;
        default: {
            // Not a command: skip in one step to where the next command or bootloader word
            // (xx 00 CD AB) could begin.
            qsizetype next = in_.indexOf(char(kMarker), 1);
            // Starting at 2 puts the word's first byte at 1 or later, so each pass removes
            // something. The size is given because the pattern begins with a zero byte.
            const qsizetype word = in_.indexOf(QByteArray("\x00\xCD\xAB", 3), 2);
            // The nearer candidate wins. In 55 66 01 00 CD AB the pattern is found at 3, so next
            // becomes 2 and the word 01 00 CD AB moves to the front.
            if (word >= 2 && (next < 0 || word - 1 < next)) next = word - 1;
            // Nothing found: the last three bytes stay, as they may be the start of a word cut in
            // two. Of ten bytes, seven go.
            if (next < 0) next = std::max<qsizetype>(1, in_.size() - 3);
            in_.remove(0, next);
            return true;
        }
    }
}

// Opcodes from 0x80 up get a reply even when unknown, or the client would wait for bytes that do
// not come. Lower ones send none; the client learns the outcome by a query, such as 0x88 after
// saving a file with 0x07.
void MaixPyBoard::command(quint8 opcode, quint32 length, const QByteArray& args,
                          const QByteArray& payload) {
    switch (opcode) {
        case 0x80:
            reply(opcode, length,
                  words({options_.versionMajor, options_.versionMinor, options_.versionPatch}));
            break;
        case 0x81:
            // Each 0x81 takes a new picture and keeps it for 0x82, so the client has to ask in
            // that order. With the camera or frame buffer off it empties the buffer, so 0x82
            // cannot return an old picture.
            if (camera_ && fbEnabled_) {
                snapshot();
                reply(opcode, length, words({kWidth, kHeight, frameWord_}));
            } else {
                frameBytes_.clear();
                reply(opcode, length, words({0, 0, 0}));
            }
            break;
        case 0x82:
            reply(opcode, length, frameBytes_);
            break;
        case 0x83:
            reply(opcode, length, QByteArray("ZorviCam K210 MaixPy"));
            break;
        case 0x87:
            reply(opcode, length, words({scriptRunning_ ? 1u : 0u}));
            break;
        case 0x88:
            reply(opcode, length, words({saveStatus_}));
            break;
        case 0x8A: {
            const qint16 attr = qFromLittleEndian<qint16>(args.constData());
            // An attribute not yet set reads as 0, and only the low byte of the stored 16-bit
            // value is returned.
            reply(opcode, length, QByteArray(1, char(attrs_.value(attr, 0))));
            break;
        }
        case 0x8D:
            reply(opcode, length, words({(scriptRunning_ ? 1u : 0u) | (fbEnabled_ ? 2u : 0u)}));
            break;
        case 0x8E:
            reply(opcode, length, words({quint32(txBuffer_.size())}));
            break;
        case 0x8F: {
            // Unread text stays queued. Asking for more than there is gets zeros behind the text,
            // so a client needs the count from 0x8E first.
            const QByteArray out = txBuffer_.left(length);
            txBuffer_.remove(0, out.size());
            reply(opcode, length, out);
            break;
        }
        case 0x05:
            lastScript_ = QString::fromUtf8(payload);
            scriptRunning_ = true;
            // The script is only searched for this call, not run. A later script without it leaves
            // the camera on until 0x06 or a restart.
            if (lastScript_.contains(QLatin1String("sensor.snapshot()"))) camera_ = true;
            break;
        case 0x06:
            scriptRunning_ = camera_ = false;
            break;
        case 0x07:
            saveFile(payload);
            break;
        case 0x0B:
            attrs_[qFromLittleEndian<qint16>(args.constData())] =
                qFromLittleEndian<qint16>(args.constData() + 2);
            break;
        case 0x0C:
            restart();
            break;
        case 0x0D:
            fbEnabled_ = qFromLittleEndian<quint16>(args.constData()) != 0;
            break;
        default:
            if (opcode >= 0x80) reply(opcode, length, QByteArray());
            break;
    }
}

// Sends exactly the `length` reply bytes the header asked for (zero-filled or cut), unless a
// fault says otherwise.
void MaixPyBoard::reply(quint8 opcode, quint32 length, QByteArray bytes) {
    // The 12 version bytes asked for with length 8 lose their last word; with length 16 they gain
    // four zeros. Filling stops at kMaxPayload, so a huge length cannot claim gigabytes of memory.
    if (bytes.size() > qsizetype(length))
        bytes.truncate(length);
    else if (bytes.size() < qsizetype(std::min(length, kMaxPayload)))
        bytes.append(QByteArray(std::min(length, kMaxPayload) - bytes.size(), '\0'));
    // Applied after the length was adjusted, so the client really receives fewer bytes than it
    // asked for.
    if (opcode == options_.shortReplyOpcode) bytes.truncate(options_.shortReplyBytes);
    if (opcode == options_.lateReplyOpcode && options_.lateReplySeconds > 0) {
        const quint64 gen = generation_;
        // Replies to later commands can overtake this one, and a restart in the meantime cancels
        // it.
        wire()->after(options_.lateReplySeconds, [this, gen, bytes] {
            std::lock_guard lock(mutex_);
            if (gen == generation_) send(bytes);
        });
        return;
    }
    send(bytes);
}

// The message is a 32-byte SHA-256 digest followed by the payload it covers. On a failure files_
// stays untouched and saveStatus_ becomes 0, which the client reads with 0x88.
void MaixPyBoard::saveFile(const QByteArray& message) {
    if (message.size() < 32) {
        ++digestFailures_;
        saveStatus_ = 0;
        return;
    }
    const QByteArray digest = message.left(32);
    const QByteArray payload = message.mid(32);
    if (QCryptographicHash::hash(payload, QCryptographicHash::Sha256) != digest) {
        ++digestFailures_;
        saveStatus_ = 0;
        return;
    }
    // The name runs to the first zero byte; n mod 4 zero bytes follow it (4 when n is a
    // multiple of 4), then the contents.
    qsizetype n = payload.indexOf('\0');
    // Without a zero byte the whole payload is the name, and the file is stored empty.
    if (n < 0) n = payload.size();
    // A name of 8 bytes has 4 zeros behind it and its contents start at 12; one of 5 bytes has 1
    // zero and they start at 6.
    const qsizetype zeros = n % 4 == 0 ? 4 : n % 4;
    files_[QString::fromUtf8(payload.left(n))] = payload.mid(n + zeros);
    saveStatus_ = 1;
}

// The picture depends on the index alone, which lets cachedJpeg() keep encoded frames and lets
// this run without the lock. The box is drawn over the bars, and the gradient strip fills the rows
// from 200 down.
QByteArray MaixPyBoard::testPattern(quint32 index) {
    static const quint8 bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235},
                                      {16, 235, 16},   {235, 16, 235}, {235, 16, 16},
                                      {16, 16, 235},   {16, 16, 16}};
    QByteArray rgb(kWidth * kHeight * 3, Qt::Uninitialized);
    auto* p = reinterpret_cast<quint8*>(rgb.data());
    // Everything moves with a period of kPatternPeriod frames, so encoded frames can be reused.
    index %= kPatternPeriod;
    // Bars and gradient move left by 4 pixels a frame, so after 10 frames a bar has moved by its
    // own width of 40.
    const quint32 shift = index * 4;
    // boxY runs from 60 to 138 and starts over after 40 frames. The box's lowest row is 185, so it
    // stays clear of the strip.
    const quint32 boxX = index * 3, boxY = 60 + (index % 40) * 2;
    for (quint32 y = 0; y < kHeight; ++y) {
        for (quint32 x = 0; x < kWidth; ++x, p += 3) {
            if (x >= boxX && x < boxX + 48 && y >= boxY && y < boxY + 48) {
                // A moving box with a fine checker inside: detail for the encoder.
                const quint8 v = ((x / 2 + y / 2) & 1) ? 250 : 30;
                p[0] = p[1] = p[2] = v;
            } else if (y >= 200) {
                const quint8 v = quint8((((x + shift) % kWidth) * 255) / kWidth);
                p[0] = v;
                p[1] = quint8(255 - v);
                p[2] = quint8((y - 200) * 6);
            } else {
                const quint8* c = bars[((x + shift) / 40) % 8];
                // A brightness out of 255: 96 on row 0 and 96 + 159 = 255 on row 199. A bar value
                // of 235 thus shows as 88 at the top and 235 at the bottom.
                const quint32 ramp = 96 + (y * 159) / 199;
                p[0] = quint8(c[0] * ramp / 255);
                p[1] = quint8(c[1] * ramp / 255);
                p[2] = quint8(c[2] * ramp / 255);
            }
        }
    }
    return rgb;
}

namespace {

QByteArray encodeJpeg(const QByteArray& rgb, int quality) {
    tjhandle tj = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // A pitch of 0 tells the encoder that rows follow each other without padding, as testPattern()
    // writes them.
    const int rc = tjCompress2(tj, reinterpret_cast<const unsigned char*>(rgb.constData()),
                               MaixPyBoard::kWidth, 0, MaixPyBoard::kHeight, TJPF_RGB, &out, &size,
                               TJSAMP_420, quality, 0);
    // The library allocated the output, so it is copied before tjFree() releases it. A failed
    // encoding gives an empty array.
    QByteArray jpeg =
        rc == 0 ? QByteArray(reinterpret_cast<const char*>(out), int(size)) : QByteArray();
    tjFree(out);
    tjDestroy(tj);
    return jpeg;
}

// Encoding costs more than everything else the model does and the pattern repeats, so each
// encoded picture is kept, process-wide (a few hundred kilobytes).
QByteArray cachedJpeg(quint32 index, int quality) {
    static std::mutex mutex;
    static QHash<QPair<int, quint32>, QByteArray> cache;
    // testPattern() reduces the index in the same way, so frames one period apart can share an
    // entry.
    const auto key = qMakePair(quality, index % MaixPyBoard::kPatternPeriod);
    {
        std::lock_guard lock(mutex);
        const auto hit = cache.constFind(key);
        if (hit != cache.constEnd()) return *hit;
    }
    // Encoded outside the lock, so other boards are not held up. Two threads may encode the same
    // picture at once; the second insert then stores equal bytes.
    const QByteArray jpeg = encodeJpeg(MaixPyBoard::testPattern(index), quality);
    std::lock_guard lock(mutex);
    cache.insert(key, jpeg);
    return jpeg;
}

}  // namespace

// Sets frameBytes_ and frameWord_ together, as 0x81 reports the word for the bytes that 0x82
// sends. The word is the bytes per pixel, 1 for gray and 2 for RGB565, but the total size for
// JPEG.
void MaixPyBoard::snapshot() {
    const quint32 index = frameIndex_++;
    if (options_.format == FrameFormat::Jpeg) {
        frameBytes_ = cachedJpeg(index, options_.jpegQuality);
        frameWord_ = quint32(frameBytes_.size());
        return;
    }
    const QByteArray rgb = testPattern(index);
    const auto* src = reinterpret_cast<const quint8*>(rgb.constData());
    const qsizetype pixels = qsizetype(kWidth) * kHeight;
    frameBytes_.resize(int(pixels * (options_.format == FrameFormat::Gray ? 1 : 2)));
    auto* dst = reinterpret_cast<quint8*>(frameBytes_.data());
    if (options_.format == FrameFormat::Gray) {
        // The weights add up to 256, so the shift by 8 divides by their sum and a gray of 235
        // stays 235.
        for (qsizetype i = 0; i < pixels; ++i, src += 3)
            dst[i] = quint8((77 * src[0] + 150 * src[1] + 29 * src[2]) >> 8);
        frameWord_ = 1;
        return;
    }
    for (qsizetype i = 0; i < pixels; ++i, src += 3, dst += 2) {
        // Keeps the top 5, 6 and 5 bits: red 235, green 16, blue 16 become 29, 4 and 2, which pack
        // to 0xE882.
        const unsigned v = unsigned(src[0] >> 3) << 11 | unsigned(src[1] >> 2) << 5 | src[2] >> 3;
        dst[0] = quint8(v >> 8);  // high byte first
        dst[1] = quint8(v & 0xFF);
    }
    frameWord_ = 2;
}

// Takes effect with the next 0x81; a picture already taken keeps its format.
void MaixPyBoard::setFrameFormat(FrameFormat format) {
    std::lock_guard lock(mutex_);
    options_.format = format;
}

void MaixPyBoard::setFirmwareVersion(quint32 major, quint32 minor, quint32 patch) {
    std::lock_guard lock(mutex_);
    options_.versionMajor = major;
    options_.versionMinor = minor;
    options_.versionPatch = patch;
}

// Hands out a copy, which files saved later do not change.
QHash<QString, QByteArray> MaixPyBoard::savedFiles() const {
    std::lock_guard lock(mutex_);
    return files_;
}

int MaixPyBoard::digestFailures() const {
    std::lock_guard lock(mutex_);
    return digestFailures_;
}

bool MaixPyBoard::cameraRunning() const {
    std::lock_guard lock(mutex_);
    return camera_;
}

QString MaixPyBoard::lastScript() const {
    std::lock_guard lock(mutex_);
    return lastScript_;
}

bool MaixPyBoard::ideMode() const {
    std::lock_guard lock(mutex_);
    return state_ == State::Ide;
}

bool MaixPyBoard::frameBufferEnabled() const {
    std::lock_guard lock(mutex_);
    return fbEnabled_;
}

int MaixPyBoard::restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
}

// Only queues the text: the client has to fetch it with 0x8F.
void MaixPyBoard::queueOutput(const QByteArray& text) {
    std::lock_guard lock(mutex_);
    txBuffer_ += text;
}
