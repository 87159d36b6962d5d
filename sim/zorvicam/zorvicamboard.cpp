#include "sim/zorvicam/zorvicamboard.h"

#include "sim/zorvicam/firmwareimage.h"

#include <QtEndian>

#include <zlib.h>

namespace {

constexpr quint8 kEnd = 0xC0;
constexpr quint8 kEsc = 0xDB;

void putWord(QByteArray& out, quint32 value) {
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

// One stub request as it crosses the line: op, two zero bytes, CRC-32 of the body, the body,
// SLIP framed.
QByteArray stubRequest(quint16 op, const QByteArray& body) {
    QByteArray packet;
    packet += char(op & 0xFF);
    packet += char(op >> 8);
    packet += QByteArray(2, '\0');
    putWord(packet, quint32(crc32(0L, reinterpret_cast<const Bytef*>(body.constData()),
                                  uInt(body.size()))));
    packet += body;
    QByteArray framed;
    framed += char(kEnd);
    for (char c : packet) {
        if (quint8(c) == kEnd) {
            framed += char(kEsc);
            framed += char(0xDC);
        } else if (quint8(c) == kEsc) {
            framed += char(kEsc);
            framed += char(0xDD);
        } else {
            framed += c;
        }
    }
    framed += char(kEnd);
    return framed;
}

// The wire the chip sits on while the factory programs its flash: replies go nowhere, work
// that would take time is done at once.
class FactoryWire : public Wire {
  public:
    double now() const override { return 0; }
    void send(const QByteArray&) override {}
    void after(double, std::function<void()> fn) override { fn(); }
    void setRate(qint32) override {}
    bool carriesLines() const override { return true; }
    void vanish() override {}
};

}  // namespace

// A part's view of the board's wire. The chip's is always through; the MaixPy model's passes
// bytes, rate changes and timers only while the firmware run they belong to is still going.
class ZorviCamBoard::PartWire : public Wire {
  public:
    PartWire(ZorviCamBoard& owner, bool board) : owner_(owner), board_(board) {}

    double now() const override {
        Wire* w = owner_.wire();
        return w ? w->now() : 0;
    }
    void send(const QByteArray& bytes) override {
        if (Wire* w = owner_.wire(); w && live()) w->send(bytes);
    }
    void after(double seconds, std::function<void()> fn) override {
        Wire* w = owner_.wire();
        if (!w) return;
        const quint64 run = owner_.run_;
        w->after(seconds, [this, run, fn = std::move(fn)] {
            std::lock_guard lock(owner_.mutex_);
            if (board_ && run != owner_.run_) return;
            fn();
            // The chip samples its boot pin on a timer, so a boot can begin here.
            owner_.checkMode();
        });
    }
    void setRate(qint32 baud) override {
        if (Wire* w = owner_.wire(); w && live()) w->setRate(baud);
    }
    bool carriesLines() const override {
        Wire* w = owner_.wire();
        return w ? w->carriesLines() : true;
    }
    void vanish() override {
        if (Wire* w = owner_.wire()) w->vanish();
    }

  private:
    bool live() const { return !board_ || owner_.boardRuns_; }
    ZorviCamBoard& owner_;
    bool board_;
};

ZorviCamBoard::ZorviCamBoard(const QByteArray& firmwareBody)
    : chip_(*K210Chip::boardConfig(QStringLiteral("dan"))),
      chipWire_(std::make_unique<PartWire>(*this, false)),
      boardWire_(std::make_unique<PartWire>(*this, true)) {
    // Factory programming through the stub's own requests, so the flash holds exactly what a
    // flasher would have written.
    FactoryWire factory;
    chip_.attach(&factory);
    chip_.setMode(K210Chip::Mode::Stub);
    QByteArray init;
    putWord(init, 1);
    putWord(init, 0);
    chip_.received(stubRequest(0xD7, init));
    const QByteArray image = fwimage::framed(firmwareBody);
    constexpr int kFrame = 65536;
    for (int offset = 0; offset < image.size(); offset += kFrame) {
        QByteArray write;
        const QByteArray data = image.mid(offset, kFrame);
        putWord(write, quint32(offset));
        putWord(write, quint32(data.size()));
        write += data;
        chip_.received(stubRequest(0xD4, write));
    }
    // Powered but not yet started: the first reset boots what is in flash.
    chip_.setMode(K210Chip::Mode::Firmware);
    chip_.attach(nullptr);
    seenModes_ = chip_.modeHistory().size();
    chip_.attach(chipWire_.get());
    board_.attach(boardWire_.get());
}

// The part wires go before the parts (members end in reverse order), and a part tells its wire
// when it ends: the parts are unplugged first.
ZorviCamBoard::~ZorviCamBoard() {
    board_.attach(nullptr);
    chip_.attach(nullptr);
}

void ZorviCamBoard::attach(Wire* wire) {
    std::lock_guard lock(mutex_);
    Device::attach(wire);
}

void ZorviCamBoard::opened() {
    std::lock_guard lock(mutex_);
    chip_.opened();
    checkMode();
}

void ZorviCamBoard::closed() {
    std::lock_guard lock(mutex_);
    chip_.closed();
    board_.closed();
    checkMode();
}

void ZorviCamBoard::linesChanged(bool dtr, bool rts) {
    std::lock_guard lock(mutex_);
    chip_.linesChanged(dtr, rts);
    checkMode();
}

void ZorviCamBoard::hostRateChanged(qint32 baud) {
    std::lock_guard lock(mutex_);
    chip_.hostRateChanged(baud);
}

void ZorviCamBoard::received(const QByteArray& bytes) {
    std::lock_guard lock(mutex_);
    chip_.received(bytes);
    checkMode();
    if (boardRuns_) board_.received(bytes);
}

void ZorviCamBoard::checkMode() {
    const auto& history = chip_.modeHistory();
    if (history.size() == seenModes_) return;
    bool booted = false;
    for (qsizetype i = seenModes_; i < history.size(); ++i)
        booted = history[i].second == K210Chip::Mode::Firmware;
    seenModes_ = history.size();
    // Any change of mode ends the firmware that ran; a boot from flash starts it afresh.
    boardRuns_ = false;
    ++run_;
    if (booted) bootFromFlash();
}

void ZorviCamBoard::bootFromFlash() {
    ++boots_;
    const std::optional<QByteArray> body = fwimage::bootableBody(chip_.flash());
    bootedVersion_ = body ? fwimage::versionOf(*body) : std::nullopt;
    if (!bootedVersion_) return;
    const QStringList parts = bootedVersion_->split(QLatin1Char('.'));
    board_.setFirmwareVersion(parts[0].toUInt(), parts[1].toUInt(), parts[2].toUInt());
    boardRuns_ = true;
    // The firmware starts as after power-on: the model restarts when its lines let go.
    board_.linesChanged(true, true);
    board_.linesChanged(false, false);
}

void ZorviCamBoard::setChipFaults(const QList<K210Chip::FaultRule>& rules) {
    std::lock_guard lock(mutex_);
    chip_.clearFaults();
    for (const K210Chip::FaultRule& r : rules) chip_.addFault(r);
}

std::optional<QString> ZorviCamBoard::bootedVersion() const {
    std::lock_guard lock(mutex_);
    return bootedVersion_;
}

int ZorviCamBoard::boots() const {
    std::lock_guard lock(mutex_);
    return boots_;
}

QByteArray ZorviCamBoard::flashSlice(quint32 begin, quint32 end) const {
    std::lock_guard lock(mutex_);
    return chip_.flash().mid(int(begin), int(end - begin));
}
