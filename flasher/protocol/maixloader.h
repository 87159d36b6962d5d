#pragma once

#include "serial/serialport.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class Burnlet;
class ElfReader;
class QIODevice;

// The ISP loader: owns the serial port to a K210 board for one job and speaks the boot ROM's
// ISP mode and the flash-mode stub's protocol. Every wait runs on the job's clock; every
// message goes through the job's log; every failure it detects leaves through the job's
// raise_exception, which closes the port.
class MAIXLoader {
  public:
    // Modem line of the reset wiring.
    enum class Line { DTR, RTS };
    // One line change of a reset sequence.
    struct LineStep {
        Line line;
        bool asserted;
    };
    // A board reset: three steps of two line changes each, 0.1 s after every step.
    struct ResetSequence {
        const char* name;
        std::array<std::array<LineStep, 2>, 3> steps;
    };
    // The boards' sequences, by the names of the operations that run them.
    static const std::array<ResetSequence, 7>& resetSequences();

    // Stream-style packet reader: no hunting (the first byte must be END), one empty read ends
    // it, every error closes the port.
    class SlipReader {
      public:
        explicit SlipReader(MAIXLoader& loader) : loader_(loader) {}
        // The next packet's payload (possibly empty).
        QByteArray next();

      private:
        MAIXLoader& loader_;
        QByteArray pending_;  // bytes read after the last delivered packet
    };

    // Opens `port` at `baudrate` through the job's port factory (8N1, reads of 0.1 s) and logs
    // the default rate. A port that cannot be opened throws SerialError.
    MAIXLoader(Burnlet& job, const QString& port = QStringLiteral("/dev/ttyUSB1"),
               qint32 baudrate = 115200);
    ~MAIXLoader();
    MAIXLoader(const MAIXLoader&) = delete;
    MAIXLoader& operator=(const MAIXLoader&) = delete;

    Burnlet& job() const { return job_; }
    SerialPort& port() const { return *_port; }

    // --- framing ---

    // Escapes `packet`, puts END around it and writes it in one go; returns the bytes written.
    qint64 write(const QByteArray& packet);
    // Waits for one packet within ISP_RECEIVE_TIMEOUT and returns its payload. Throws
    // TimeoutError (port left open) or fails with "Invalid SLIP escape (%r%r)" (port closed).
    QByteArray recv_one_return();
    // The next packet of the stream-style reader.
    QByteArray read();
    // Dumps incoming bytes to standard output; runs forever unless `maxReads` >= 0.
    void read_loop(qint64 maxReads = -1);

    // --- resets (0.3 s each) ---
    void reset_to_isp_kd233();
    void reset_to_boot_kd233();
    void reset_to_isp_dan();
    void reset_to_boot_dan();
    void reset_to_isp_goD();
    void reset_to_boot_goD();
    void reset_to_boot_maixgo();
    // Runs one sequence of the table.
    void runResetSequence(const ResetSequence& sequence);

    // --- greetings and acknowledgements ---

    // Greets the boot ROM; any reply of two bytes or more counts. Failures propagate.
    void greeting();
    // Greets the stub, up to MAX_RETRY_TIMES + 1 times; fails with
    // "Failed to Connect to K210's Stub" after that.
    void flash_greeting();
    // Reads one ISP-mode reply: true for reason 0x00 or 0xE0.
    bool recv_debug();
    // Reads one flash-mode reply: true for reason 0xE0 only.
    bool flash_recv_debug();

    // --- cancellation ---

    // Requests cancellation; safe from any thread.
    void kill();
    // Throws CancelError after closing the port when cancellation was requested; clears the
    // request so that a later check passes.
    void checkKillExit();

    // --- rate changes (flasher/maixloader_baud.cpp) ---

    // Stage-0 change in ISP mode to 1,500,000 baud by board class (the argument is ignored).
    void change_baudrate_stage0(qint32 baudrate);
    // Tells the stub its new rate and follows it on the host side.
    void change_baudrate(qint32 baudrate);

    // --- memory download and boot (flasher/maixloader_download.cpp) ---

    // The SRAM a program may be loaded into: 6 MiB from 0x80000000. The AI SRAM above it works
    // only with a clock the boot ROM leaves off.
    static constexpr quint32 SRAM_BASE = 0x80000000;
    static constexpr quint32 SRAM_SIZE = 6 * 1024 * 1024;
    // True when `length` bytes at `address` lie inside the SRAM or its uncached alias at
    // 0x40000000.
    static bool fits_sram(quint64 address, quint64 length);
    // Refuses, before anything is sent, a program for SRAM that cannot fit it: the whole of
    // `f` as a raw image, or each SRAM segment of an ELF file when `elf` is set (a file the ELF
    // reader cannot parse passes here and fails in load_elf_to_sram).
    void check_fits_sram(QIODevice& f, bool elf);

    // Downloads `data` to SRAM at `address` in 1,024-byte frames, with a progress bar. Data
    // that does not fit the SRAM is refused before the first frame; a frame the chip refuses
    // MAX_RETRY_TIMES times in a row after its first send ends the download.
    void flash_dataframe(const QByteArray& data, quint32 address = 0x80000000);
    // Downloads the stub image to 0x80000000.
    void install_flash_bootloader(const QByteArray& data);
    // Downloads the loadable segments of the ELF program read from `f` (from its beginning).
    void load_elf_to_sram(QIODevice& f);
    // Asks the boot ROM to start the program at `address`; reads no reply.
    void boot(quint32 address = 0x80000000);

    // --- flash programming (flasher/maixloader_flash.cpp) ---

    // Selects flash chip type 0 or 1 and waits for the stub to confirm.
    void init_flash(int chip_type);
    // Writes the firmware (framed with the image header unless `sha256Prefix` is false) in
    // 64 KiB frames from `address_offset`.
    void flash_firmware(const QByteArray& firmware_bin, std::optional<QByteArray> aes_key = {},
                        quint32 address_offset = 0, bool sha256Prefix = true,
                        const QString& filename = {});
    // Writes `data` (one frame in practice) at `address`, resending up to the retry limit.
    void dump_to_flash(const QByteArray& data, quint32 address = 0);
    // Sends the whole-chip erase request and reads one reply.
    void flash_erase();

    // --- the built-in stub's extensions (flasher/protocol/maixloader_fast.cpp) ---

    // True when the stub is the built-in one and its greeting announced compressed writes and
    // flash digests; flash_firmware then takes the fast path.
    bool fast_path_available() const;
    // Writes `data` (whole 64 KiB blocks) at `address`: asks for the digests of the blocks
    // there, sends only the blocks that differ, compressed, each run of them as one session
    // whose blocks the stub programs while the next arrives, and compares the digest of what
    // the flash holds afterwards with the image's. Any failure ends the job with its reason.
    void fast_flash(const QByteArray& data, quint32 address, const QString& filename = {});
    // SHA-256 of each `block` bytes of the `length` bytes at flash `address` (at most 64).
    QList<QByteArray> flash_hashes(quint32 address, quint32 length, quint32 block);

    // --- fields ---
    std::unique_ptr<SerialPort> _port;
    SlipReader _slip_reader;
    std::atomic<bool> _kill_process{false};
    // What the built-in stub reported at flash init: the three JEDEC id bytes and the controller
    // (0: SPI3, 1: SPI0). Empty for a stub given by the user and before an init.
    struct FlashInfo {
        quint8 id[3];
        int controller;
    };
    std::optional<FlashInfo> flash_info;
    // Size of the initialised flash: from the JEDEC id when the stub reported one, else the
    // 16 MiB that 3-byte addresses reach.
    quint64 flash_size() const;
    // The stub running in SRAM is the built-in one, so what it adds to its replies may be read
    // and its extensions used. False for a stub given by the user: it gets exactly the plain
    // protocol.
    bool stub_is_builtin = false;
    // Ask the stub for the digest of what the flash holds after a fast-path write and compare it
    // (on by default; benchmarks turn it off to measure what it costs).
    bool verify_writes = true;
    // Extension flags the built-in stub announced in its last greeting reply (0: none).
    quint8 stub_caps = 0;

  private:
    // The flash-mode exchange both the greeting and the flash init use: `send` a request and
    // read the reply until one with op `op` and reason OK arrives, warning before each retry;
    // after MAX_RETRY_TIMES retries it fails with `giveUp`. A reply with op `op` whose reason no
    // table lists ends it at once.
    // Returns the whole accepted reply, so that callers can read what our own stub adds behind
    // the two bytes every stub sends.
    QByteArray flashModeExchange(const std::function<void()>& send, int op, const QString& giveUp);
    // Fails, naming `what`, unless `length` bytes at `address` fit the SRAM.
    void requireSram(quint64 address, quint64 length, const QString& what);
    // Refuses an ELF program whose SRAM segments do not all fit, before any is sent.
    void requireElfSegmentsFit(const ElfReader& elf);
    // One exchange of the extensions: sends `request` and returns the reply with op `op`,
    // sending it again after a silence, a garbled reply or a checksum refusal. The reply may
    // take `extraTime` seconds longer than the usual budget. `meanwhile` runs once, after the
    // first send. `*attempts` (when given) tells how many sends it took.
    QByteArray extensionExchange(const QByteArray& request, int op, double extraTime,
                                 const std::function<void()>& meanwhile = {},
                                 int* attempts = nullptr);
    // One session: blocks [first, end) of `data`, which starts at flash `address`.
    void writeSession(const QByteArray& data, quint32 address, qint64 first, qint64 end,
                      const std::function<void()>& blockDone);

    Burnlet& job_;
};
