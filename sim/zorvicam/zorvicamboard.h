#pragma once

#include "serial/device.h"
#include "sim/board/maixpyboard.h"
#include "sim/k210/k210chip.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>
#include <optional>

// The whole ZorviCam as seen from its USB serial port: a K210 chip (dan wiring: RTS holds
// reset, DTR pulls IO16 low) whose SPI flash holds the MaixPy firmware.
//
// The chip's boot ROM and flash-mode stub answer while the chip is in ISP or stub mode. When the
// chip leaves reset into a normal boot, the image at flash offset 0 is checked (header, length,
// SHA-256) and its body's version marker read; a good image starts the MaixPy board model
// reporting that version, anything else leaves the board silent, as a board with broken
// firmware is. The board model only talks while it runs: its output and its line-rate changes
// are dropped otherwise, and so are late timers from a run that a reset ended.
class ZorviCamBoard : public Device {
  public:
    // A board whose flash holds `firmwareBody` framed as a flasher writes it, as if programmed
    // at the factory.
    explicit ZorviCamBoard(const QByteArray& firmwareBody);
    ~ZorviCamBoard() override;

    // Device
    void attach(Wire* wire) override;
    void opened() override;
    void closed() override;
    void linesChanged(bool dtr, bool rts) override;
    void hostRateChanged(qint32 baud) override;
    void received(const QByteArray& bytes) override;

    // The parts; callers must not attach them elsewhere.
    K210Chip& chip() { return chip_; }
    MaixPyBoard& board() { return board_; }

    // Replaces the chip's fault rules (safe while the host talks to the board).
    void setChipFaults(const QList<K210Chip::FaultRule>& rules);

    // The version of the firmware started at the last boot from flash; nullopt before the first
    // boot or when the flash held no bootable image then.
    std::optional<QString> bootedVersion() const;
    // Boots from flash so far (good images and bad).
    int boots() const;
    // A copy of the flash bytes [begin, end).
    QByteArray flashSlice(quint32 begin, quint32 end) const;

  private:
    class PartWire;
    void checkMode();
    void bootFromFlash();

    mutable std::recursive_mutex mutex_;
    K210Chip chip_;
    MaixPyBoard board_;
    std::unique_ptr<PartWire> chipWire_;
    std::unique_ptr<PartWire> boardWire_;
    qsizetype seenModes_ = 0;  // entries of the chip's mode history already looked at
    quint64 run_ = 0;          // bumped whenever the firmware stops or starts
    bool boardRuns_ = false;
    int boots_ = 0;
    std::optional<QString> bootedVersion_;
};
