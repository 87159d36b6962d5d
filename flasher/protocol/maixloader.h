#pragma once

#include "serial/serialport.h"

#include <QByteArray>
#include <QString>
#include <QVector>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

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
    // Writes a request stored with its framing (END, payload, END) as it stands.
    void write_stored(const QByteArray& framed);
    // Waits for one packet within ISP_RECEIVE_TIMEOUT and returns its payload. Throws
    // TimeoutError when none arrives complete in time, GarbledReplyError on a bad escape pair
    // ("Invalid SLIP escape (%r%r)") or a reply longer than MAX_REPLY_SIZE; the port stays
    // open in every case.
    QByteArray recv_one_return();
    // Longest reply any stub sends: a read piece of 64 KiB with its head and digest.
    static constexpr int MAX_REPLY_SIZE = 65536 + 64;
    // Reads past whatever is left of an earlier reply: returns once the line has been quiet for
    // quiet_time() and at least `minimum` seconds have passed, or after one receive budget on a
    // line that never goes quiet. Every resend comes after it, so that the rest of a late or
    // garbled reply is never read as the answer to the new request.
    void discard_stale_reply(double minimum = 0);
    // How long the line must stay silent to count as quiet at the current rate.
    double quiet_time() const;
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

    // Ends the job after the serial line itself failed (the board was unplugged, the
    // connection closed): "Stopped: the port went away (<the line's error>)".
    [[noreturn]] void port_went_away(const SerialError& error);

    // --- cancellation ---

    // Requests cancellation; safe from any thread.
    void kill();
    // Throws CancelError after closing the port when cancellation was requested; clears the
    // request so that a later check passes.
    void checkKillExit();

    // --- rate changes (flasher/maixloader_baud.cpp) ---

    // Stage-0 change in ISP mode to 1,500,000 baud by board class (the argument is ignored).
    void change_baudrate_stage0(qint32 baudrate);
    // Tells the stub its new rate and follows it on the host side; false (after a warning that
    // names both rates) when the stub answered that it cannot run at that rate, the line then
    // staying at the rate in force.
    bool change_baudrate(qint32 baudrate);

    // --- proving a line rate (flasher/protocol/maixloader_linecheck.cpp) ---

    // True when the stub is the built-in one and its greeting announced line checks and the
    // way back after a rate change (extension bit 0x08).
    bool line_check_available() const;
    enum class LineCheck { Proved, Failed, Refused };
    // Sends a train of line checks at `rate` (the rate both sides were just switched to) and
    // checks every reply: Proved when all came back whole with no error the stub counted,
    // Refused when a late refusal of the rate arrived instead (the host is back at the old
    // rate then, after a warning), Failed otherwise.
    LineCheck line_check(qint32 rate);
    // Called right after change_baudrate(asked) switched both sides from `before`: proves the
    // rate when the stub can, and when the proof fails steps host and stub down together
    // (3,000,000, 2,000,000, 1,500,000, 921,600, 460,800, 115,200) until one proves itself,
    // warning once with the rate it ends at. Returns the rate in force.
    qint32 prove_rate(qint32 asked, qint32 before);
    // After kFailuresBeforeStepDown failed exchanges in a row: steps down once from the rate
    // in force, the same way. False when the stub cannot, or the job already did.
    bool step_down_during_job();
    static constexpr int kFailuresBeforeStepDown = 3;
    // The rate the stub returns to by itself when a change finds no valid request.
    qint32 confirmed_rate = 115200;
    // What the host port is set to for a line at `rate` on `board`: the goE board's OPENEC
    // adapter runs the line at the rate the stub was told while the host asks it for a small
    // nominal rate.
    static qint32 host_rate_for(const QString& board, qint32 rate);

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
    // The slowest clocks the built-in stub runs on. It sets PLL0 to 780 MHz (CPU 390 MHz, flash
    // clock 24.375 MHz); when PLL0 does not lock it stays on the 26 MHz input, and its flash
    // clock is at most a sixteenth of the CPU clock, 1.625 MHz. Reply budgets assume these.
    static constexpr double kStubSlowestCpuHz = 26e6;
    static constexpr double kStubSlowestSclkHz = 26e6 / 16;
    // Seconds the built-in stub may take, at the bounds of its waits on the flash and at its
    // slowest flash clock, to erase, program and read back `length` bytes at `address`.
    static double flash_write_budget(quint32 address, qint64 length);
    // How long to wait for the reply to a request of `requestBytes` bytes that costs the stub
    // `stubWork` seconds: both line times and the work, never less than the receive budget.
    double flash_reply_budget(double stubWork, qint64 requestBytes) const;
    // Seconds that `bytes` take on the line at the port's rate.
    double line_time(qint64 bytes) const;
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
    // For each 64 KiB block of `data` (to be at flash `address`) marked in `which`: true when
    // the flash's digest of it differs from the data's. Unmarked blocks are false.
    QVector<bool> blocks_differing(const QByteArray& data, quint32 address,
                                   const QVector<bool>& which);
    // True when `reply` answers the extension request with op `op` that names `names` (its
    // address, length or sequence words): the same op and names, or a bare refusal.
    static bool answers(const QByteArray& reply, int op, const QByteArray& names);

    // --- reads and erases of the built-in stub (flasher/protocol/maixloader_tools.cpp) ---

    // True when the stub is the built-in one and its greeting announced reads and region
    // erases (extension bit 0x04).
    bool tools_available() const;
    // Reads `length` bytes from flash `address` and hands them to `sink` in order, a piece of
    // at most 64 KiB at a time, each checked against the digest the stub sent with it (pieces
    // that read all 0xFF come as a marker and are filled in here). `progress` gets the bytes
    // done after each piece. A garbled or missing piece is asked for again; the job fails
    // after MAX_RETRY_TIMES resends in a row, or when the stub refuses.
    void flash_read(quint32 address, quint32 length,
                    const std::function<void(const QByteArray& piece)>& sink,
                    const std::function<void(qint64 done)>& progress = {});
    // Erases `length` bytes from `address` (both multiples of 4 KiB), a megabyte per request;
    // `progress` gets the bytes done after each request.
    void flash_erase_region(quint32 address, quint32 length,
                            const std::function<void(qint64 done)>& progress = {});
    // Erases the whole chip with the plain erase request and waits up to the stub's own bound
    // for its answer, calling `tick` with the seconds spent about every half second meanwhile.
    // Fails unless the stub confirms.
    void flash_erase_chip(const std::function<void(double seconds)>& tick = {});
    // Seconds the built-in stub waits at most for a chip erase before it answers that the flash
    // did not finish (above the W25Q/GD25Q families' datasheet maxima, 200 s for 16 MiB).
    static constexpr double kChipEraseBound = 300.0;
    // Typical chip-erase seconds of a W25Q-class flash of `bytes` (40 s for 16 MiB).
    static double chip_erase_typical(quint64 bytes);
    // Name of the flash's maker from the first JEDEC id byte.
    static QString flash_maker(quint8 code);

    // --- fields ---
    std::unique_ptr<SerialPort> _port;
    SlipReader _slip_reader;
    std::atomic<bool> _kill_process{false};
    // What the built-in stub reported at flash init: the three JEDEC id bytes and the controller
    // (0: SPI3, 1: SPI0), and the flash's quad-enable bit when the reply carried it (0 or 1;
    // 0xFF when the stub could not read it). Empty for a stub given by the user and before an
    // init.
    struct FlashInfo {
        quint8 id[3];
        int controller;
        std::optional<quint8> quadEnable = std::nullopt;
    };
    std::optional<FlashInfo> flash_info;
    // The largest flash a job writes: what the 3-byte addresses of the flash commands reach.
    static constexpr quint64 MAX_FLASH_SIZE = 16 * 1024 * 1024;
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
    // After a fast-path write, compare the digests of the whole range, skipped blocks included,
    // and write the blocks that differ once more (on by default; benchmarks turn it off with
    // verify_writes to measure what verification costs).
    bool verify_image = true;
    // When set, flash_firmware hands the data it would write (framed and zero-filled to whole
    // frames) and its flash address to this instead of writing it: a verify job compares
    // through it.
    std::function<void(const QByteArray& data, quint32 address, const QString& filename)>
        compare_instead;
    // Seconds the last whole-range check took (0 when none ran).
    double last_check_seconds = 0;
    // Extension version and flags the built-in stub announced in its last greeting reply (0:
    // none).
    quint8 stub_extensions_version = 0;
    quint8 stub_caps = 0;

  private:
    // Bookkeeping of every request: where the flash is being changed, and with --verbose one
    // line naming the frame.
    void note_sent(const QByteArray& packet);
    // With --verbose, one line naming the reply.
    void note_received(const QByteArray& payload);
    // One --verbose line with the time since the job began.
    void trace(const QString& text);
    // The flash-mode exchange both the greeting and the flash init use: `send` a request and
    // read the reply until one with op `op` and reason OK arrives, warning before each retry;
    // after MAX_RETRY_TIMES retries it fails with `giveUp`. A reply with op `op` whose reason no
    // table lists ends it at once.
    // Returns the whole accepted reply, so that callers can read what our own stub adds behind
    // the two bytes every stub sends.
    QByteArray flashModeExchange(const std::function<void()>& send, int op, const QString& giveUp);
    // Reads replies for up to `budget` seconds until `isAnswer` accepts one and returns it.
    // Texts (op ISP_DEBUG_INFO) are shown and other replies read past: they answer earlier
    // requests. Throws TimeoutError, GarbledReplyError or ShortResponseError (payload under two
    // bytes).
    QByteArray await_reply(double budget, const std::function<bool(const QByteArray&)>& isAnswer);
    // Logs the text of `reply` between two rules when it is one (op ISP_DEBUG_INFO, the stub's
    // own words, such as its clock fallback) and returns true; false for any other reply.
    bool show_stub_text(const QByteArray& reply);
    // Reads the line for the pause after a rate request; true when the stub refused the rate.
    // Texts the stub sends meanwhile are shown.
    bool rate_refused();
    // The host's rate before the last change the stub did not refuse within the pause, and the
    // rate asked for, until the greeting at the new rate succeeds: a refusal that arrives only
    // then (over a network port the pause can be too short) still moves the host back.
    std::optional<std::pair<qint32, qint32>> rate_change_unconfirmed;
    // True, after moving the host back and warning, when a reply with `op` and `reason` is that
    // late refusal.
    bool late_rate_refusal(int op, int reason);
    // Fails, naming `what`, unless `length` bytes at `address` fit the SRAM.
    void requireSram(quint64 address, quint64 length, const QString& what);
    // Refuses an ELF program whose SRAM segments do not all fit, before any is sent.
    void requireElfSegmentsFit(const ElfReader& elf);
    // One exchange of the extensions: sends `request` and returns the reply with op `op` that
    // names `names`, reading past replies to other requests and sending it again after a
    // silence, a garbled reply or a checksum refusal. The reply may take `work` seconds of the
    // stub's beyond both line times. `meanwhile` runs once, after the first send. `*attempts`
    // (when given) tells how many sends it took. After MAX_RETRY_TIMES resends it logs that
    // `what` went unanswered and fails, or returns an empty reply when `mayFail`.
    QByteArray extensionExchange(const QByteArray& request, int op, const QByteArray& names,
                                 double work, const QString& what,
                                 const std::function<void()>& meanwhile = {},
                                 int* attempts = nullptr, bool mayFail = false);
    // One session: blocks [first, end) of `data`, which starts at flash `address`. True when
    // the stub confirmed that the flash holds the range (or was not asked to read it back).
    bool writeSession(const QByteArray& data, quint32 address, qint64 first, qint64 end,
                      const std::function<void()>& blockDone);
    // Waits out the stub's way back after a failed check, then greets it at `rate`; true when
    // it answered.
    bool meet_stub_at(qint32 rate);
    // Steps down from `failed` until a rate proves itself; `asked` is named in the warning.
    // `inJob`: the stub runs at the confirmed rate, which stopped working.
    qint32 step_down_from(qint32 failed, qint32 asked, bool inJob);
    double check_sent_until_ = 0;  // when the last check train had left the host
    int line_failures_ = 0;        // failed extension exchanges in a row
    bool stepped_down_in_job_ = false;
    // Data bytes put on the line and seconds spent sending them, for the speed shown.
    qint64 line_bytes_ = 0;
    double send_seconds_ = 0;
    double session_start_ = -1;  // when the open session began sending; -1: none open

    Burnlet& job_;
};
