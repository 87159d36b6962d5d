/*
 * Puts a simulated board on a simulated serial bus and reports what the board has done. The
 * constructor builds the board around a generated firmware body and plugs it in. Unplugging
 * detaches it from the bus but keeps the board object, so plugging in again brings back the same
 * one. News is found by comparing the board's present state with the state last reported, so each
 * change goes to whichever caller asks first.
 */
#include "demo/simulatedboard.h"

#include "sim/zorvicam/firmwareimage.h"
#include "sim/zorvicam/zorvicamboard.h"

#include <QCryptographicHash>

namespace {

// The bus finds the board by this name, so plugging, unplugging and the plugged-in test must all
// use the same one.
const QString kPortName = QStringLiteral("/dev/ttyZC0");
// The same body as the demo's firmware file for 0.5.1.
constexpr int kFactoryFirmwareSize = 204800;

// Translates the demo's format into the simulator's. With no default label, a compiler can warn
// when a new format is not handled here; until then it would come out as Rgb565.
FrameFormat boardFormat(SimulatedBoard::Format format) {
    switch (format) {
        case SimulatedBoard::Format::Gray:
            return FrameFormat::Gray;
        case SimulatedBoard::Format::Jpeg:
            return FrameFormat::Jpeg;
        case SimulatedBoard::Format::Rgb565:
            break;
    }
    return FrameFormat::Rgb565;
}

// The line carries bytes at the real rate, so a frame takes as long as on a real board.
FakeLineOptions pacedLine() {
    FakeLineOptions options;
    options.paced = true;
    return options;
}

}  // namespace

// The frame format is set before plug(), so the board is never on the bus with another one.
// Members are destroyed in reverse order, `board_` before `bus_`, which is why the destructor has
// to unplug explicitly.
SimulatedBoard::SimulatedBoard(Clock& clock, Format format)
    : bus_(clock),
      board_(std::make_unique<ZorviCamBoard>(
          fwimage::makeBody(QStringLiteral("0.5.1"), kFactoryFirmwareSize))),
      format_(format) {
    board_->board().setFrameFormat(boardFormat(format));
    plug();
}

SimulatedBoard::~SimulatedBoard() {
    // The bus must let go of the board before the board goes.
    bus_.unplug(kPortName);
}

QString SimulatedBoard::portName() const {
    return kPortName;
}

QString SimulatedBoard::description() const {
    return QStringLiteral("a simulated board (%1 frames)").arg(formatName(format_));
}

void SimulatedBoard::plug() {
    // Keeps a repeated call from attaching the same board to the bus twice.
    if (isPlugged()) return;
    bus_.plug(boardPortInfo(kPortName, QStringLiteral("USB-SERIAL CH340 (simulated ZorviCam)")),
              board_.get(), pacedLine());
}

void SimulatedBoard::unplug() {
    bus_.unplug(kPortName);
}

bool SimulatedBoard::isPlugged() const {
    return bus_.isPlugged(kPortName);
}

// Looks at three things in turn: boots, the script with the camera state, and saved files. Each is
// remembered as it is reported, so a second call right after gives an empty list unless the board
// has moved on.
QStringList SimulatedBoard::takeNews() {
    QStringList news;
    // The count starts at 0, so the very first boot is news too. Several boots between two calls
    // give a single line, with the version of the latest.
    if (board_->boots() != reportedBoots_) {
        reportedBoots_ = board_->boots();
        const auto version = board_->bootedVersion();
        news
            << (version
                    ? QStringLiteral("[demo] the board booted firmware %1 from flash").arg(*version)
                    : QStringLiteral("[demo] the board found no bootable firmware in flash"));
    }
    const QString script = board_->board().lastScript();
    const bool camera = board_->board().cameraRunning();
    // A change of either one reports both: switching the camera under an unchanged script still
    // produces a line.
    if (script != lastScript_ || camera != lastCamera_) {
        lastScript_ = script;
        lastCamera_ = camera;
        // A last line without a line break counts as well: "a\nb" has one break plus one, and
        // "a\nb\n" has two breaks plus none, so both give 2.
        news << QStringLiteral("[demo] the board runs a script of %1 lines, camera %2")
                    .arg(script.count(QLatin1Char('\n')) + (script.endsWith('\n') ? 0 : 1))
                    .arg(camera ? QStringLiteral("on") : QStringLiteral("off"));
    }
    const QHash<QString, QByteArray> files = board_->board().savedFiles();
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const auto seen = reportedFiles_.constFind(it.key());
        // A file is news when its name is new or its bytes differ from those last reported. Saving
        // identical bytes again stays silent.
        if (seen != reportedFiles_.cend() && *seen == it.value()) continue;
        reportedFiles_.insert(it.key(), it.value());
        news << QStringLiteral("[demo] the board saved %1: %2 bytes, SHA-256 %3")
                    .arg(it.key())
                    .arg(it.value().size())
                    .arg(QString::fromLatin1(
                        QCryptographicHash::hash(it.value(), QCryptographicHash::Sha256).toHex()));
    }
    return news;
}

// The rule list stays empty when `stall` is false, and passing it on is what makes the chip answer
// again.
void SimulatedBoard::setFlashStall(bool stall) {
    QList<K210Chip::FaultRule> rules;
    // Both ways of writing: plain frames and our stub's compressed blocks.
    if (stall)
        rules << K210Chip::FaultRule(0xD4, K210Chip::Fault::Silent, 1)
              << K210Chip::FaultRule(0xD9, K210Chip::Fault::Silent, 1);
    board_->setChipFaults(rules);
}

// Hashes from flash address 0 and sets no bound of its own; the demo's command limits the length
// before calling.
QString SimulatedBoard::flashSha256(quint32 length) const {
    return QString::fromLatin1(
        QCryptographicHash::hash(board_->flashSlice(0, length), QCryptographicHash::Sha256)
            .toHex());
}

// Matches exact lower-case words and leaves `*format` untouched when it returns false, so the
// caller's default survives.
bool SimulatedBoard::parseFormat(const QString& text, Format* format) {
    if (text == QLatin1String("gray"))
        *format = Format::Gray;
    else if (text == QLatin1String("rgb565"))
        *format = Format::Rgb565;
    else if (text == QLatin1String("jpeg"))
        *format = Format::Jpeg;
    else
        return false;
    return true;
}

// Returns the same words that parseFormat accepts, so the two must change together.
QString SimulatedBoard::formatName(Format format) {
    switch (format) {
        case Format::Gray:
            return QStringLiteral("gray");
        case Format::Jpeg:
            return QStringLiteral("jpeg");
        case Format::Rgb565:
            break;
    }
    return QStringLiteral("rgb565");
}
