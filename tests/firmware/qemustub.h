#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class SerialPort;

// The QEMU build of the stub running on `qemu-system-riscv64 -machine sifive_u`, its UART
// served on a loopback TCP port (socket://) and its RAM-backed flash preloaded with a pattern
// and read back through QEMU's machine protocol (QMP), independently of the stub.
class QemuStub {
  public:
    static constexpr quint32 kFlashBase = 0x81000000;  // where the QEMU back end keeps its flash
    static constexpr int kPreloadSize = 4 * 1024 * 1024;

    // Starts QEMU; throws std::runtime_error with QEMU's output when it does not come up.
    explicit QemuStub(const QString& image);
    ~QemuStub();

    // socket://127.0.0.1:PORT of the stub's UART. QEMU waits for this connection before it
    // starts the stub, so connect exactly once.
    QString serialUrl() const;
    // The bytes of the emulated flash at [address, address + length).
    QByteArray flash(quint32 address, int length);
    // The byte the preload put at `address` (inside the preloaded region).
    static char patternAt(quint32 address) { return char(address * 5 + (address >> 12) + 3); }

  private:
    QByteArray qmp(const QByteArray& command);

    QTemporaryDir dir_;
    QProcess qemu_;
    quint16 serialPort_ = 0;
    quint16 qmpPort_ = 0;
};
