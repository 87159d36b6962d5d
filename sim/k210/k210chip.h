#pragma once

#include "serial/device.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// A K210 board as seen from its USB serial port: the boot ROM's ISP mode and the flash-mode
// stub, over a modelled SRAM and a 16 MiB SPI flash.
//
// Electrical model. Each board wires DTR and RTS to the chip's reset (EN) and to IO16 (BOOT);
// an asserted line pulls its signal low:
//   - dan, bit, trainer (WiringDan):   RTS asserted holds the chip in reset, DTR asserted pulls
//     IO16 low.
//   - kd233, goE (WiringKd233):        DTR asserted holds the chip in reset, RTS asserted pulls
//     IO16 low.
//   - goD (WiringGoD):                 reset is held while both lines are asserted; IO16 is low
//     while DTR is asserted and RTS is not.
// The chip leaves reset when its reset signal goes inactive and samples IO16 a few
// milliseconds later (the reset circuit's RC delay), so a line changed right after the release
// still counts: IO16 low at that moment starts the boot ROM in ISP mode, high starts the
// firmware in flash, which never answers ISP requests here. Closing the port releases both
// lines. On a line without modem control (TCP) every new connection is a power-on restart
// straight into ISP mode.
//
// Boot ROM: answers the greeting C2 with C2 E0; writes ISP_MEMORY_WRITE frames into SRAM after
// checking their CRC (reason memoryOkReason, or E2 on a bad CRC, E1 on a bad length or
// address); ISP_MEMORY_BOOT starts the stub side whatever was loaded; on an FT2232 board
// ISP_CHANGE_BAUDRATE with 1,523,684 moves the chip to 1,500,000 baud (a CH340 board ignores
// it). The stub: greeting D2 -> D2 E0; ISP_UARTHS_BAUDRATE_SET switches the chip's rate;
// FLASHMODE_FLASH_INIT with type 0 or 1 -> D7 E0 (other types D7 E4); ISP_FLASH_WRITE ->
// D4 E0 after a CRC check (E2 when it fails, E1 outside the flash, E4 before a flash init);
// erase D3 -> D3 E0. Unknown requests get their op with E3. Requests the real chip does not
// answer (boot, both rate changes) get no reply.
//
// With `extensions` the stub is our own: its greeting reply carries the capability trailer
// 'Z' 'C' 2 and extensionFlags, its flash-init reply ends with the flash's quad-enable bit, and it
// serves compressed write sessions (D8 begin, D9 data, DA end with the SHA-256 of the flash range)
// and flash digests (DE), decoding with zlib and hashing with QtCore, so that none of the stub's
// own code checks itself. Every extension reply repeats the words that name what it answers (D8, DA
// and DE: address and length; D9: sequence and block address) after its two head bytes; a request
// whose payload cannot be read gets the bare two. A data packet is answered once it is received and
// checked; its flash work runs while the next one arrives, and the next answer waits until that
// work is done. With extension bit 08 it answers line checks (DF) and keeps each rate change on
// trial: without a valid request other than a check or a further change within kRateFallback it
// goes back to the last confirmed rate, and a confirmed rate that brings only dropped requests
// (kDamagedRun in a row) takes it back to 115,200.
//
// Flash timing follows a W25Q128-class chip (typical or maximum datasheet figures) and the
// stub's procedure: erase, program the pages that are not all 0xFF, read everything back, all
// at the stub's SPI clock.
class K210Chip : public Device {
  public:
    enum class Wiring { Dan, Kd233, GoD };
    enum class Mode { Off, Firmware, Isp, Stub };

    // Seconds of flash work, and the speeds of the stub's own work around it.
    struct FlashTiming {
        double pageProgram = 0;  // one 256-byte page
        double erase4k = 0;
        double erase64k = 0;
        double eraseChip = 0;
        double sclkHz = 0;                 // SPI clock, one bit per clock; 0: transfers are free
        double inflateBytesPerSecond = 0;  // decoder output; 0: free
        double hashBytesPerSecond = 0;     // SHA-256 input; 0: free
        double receiveBytesPerSecond = 0;  // request bytes SLIP-decoded and CRC-checked; 0: free
        double compareBytesPerSecond = 0;  // written bytes scanned and compared; 0: free
        // W25Q128 typical figures; the SPI clock the stub sets (24.375 MHz); the stub's own
        // computing on its 390 MHz core, from instruction counts measured in QEMU at 2 cycles
        // per instruction (see FlashTiming::typical).
        static FlashTiming typical();
        // The same with the datasheet's maximum flash times.
        static FlashTiming maximum();
        // Everything instant.
        static FlashTiming none() { return {}; }
    };

    struct Config {
        Wiring wiring = Wiring::Dan;
        bool ft2232 = false;           // stage-0 rate change honoured (goE, trainer)
        quint8 memoryOkReason = 0xE0;  // reason of an accepted memory frame: 0xE0 or 0x00
        FlashTiming flash = FlashTiming::typical();
        double flashFrameTime = 0;  // when > 0: seconds of every D4 write, instead of `flash`
        bool extensions = true;     // the stub is our own (see above)
        // The extension bits its greeting announces: 01 compressed writes, 02 digests, 04 reads
        // and region erases (DB, DC; see handleReadErase), 08 line checks and the way back after
        // a rate change (DF; see handleLineCheck). A stub without 04 refuses DB and DC as
        // unknown, one without 08 refuses DF and keeps every rate it is told.
        quint8 extensionFlags = 0x0F;
        // A line that garbles frames while it runs above `garbleAbove` baud (0: never), in both
        // directions: `garbleShare` of them (1: every one), picked for each direction by its
        // own fixed pseudo-random sequence, once `garbleAfter` frames have crossed above that
        // rate. A garbled frame has one bit flipped in its middle byte (its op byte for a
        // request of 13 bytes or less).
        qint32 garbleAbove = 0;
        double garbleShare = 1.0;
        int garbleAfter = 0;
        // A page that silently ends up with one bit flipped whenever it is written: the stub
        // acknowledges it, and only a digest of the flash shows it.
        std::optional<quint32> corruptPageAt;
        // A page whose programming fails the stub's read-back check.
        std::optional<quint32> weakPageAt;
        // The flash's quad-enable bit (status register 2, bit 1), which the built-in stub reports
        // at flash init; a board wired for single-line transfers leaves it off.
        bool flashQuadEnable = false;
        // A text (D1 00 and the words) the stub sends once as it starts, as the built-in stub
        // does when its PLL does not lock; empty: none.
        QByteArray stubStartText;
        double replyDelay = 0;  // seconds before every reply
        // Answer a request only once its bytes could have crossed the line at the chip's rate
        // (for lines that deliver the host's bytes at once, such as TCP).
        bool paceReceive = false;
    };
    // The configuration of a named board: dan, bit, trainer, kd233, goE (maixduino, bit_mic),
    // goD. Unknown names give nullopt.
    static std::optional<Config> boardConfig(const QString& board);
    // The OPENEC adapter of goE boards: host rates 300, 250 and 350 run the line at 4,500,000,
    // 6,000,000 and 7,500,000 baud; other rates pass unchanged. For FakeLineOptions.
    static qint32 openecAdapterRate(qint32 hostRate);

    // What a fault rule does to the replies it matches.
    enum class Fault {
        Silent,         // no reply
        Late,           // the normal reply after `delay` seconds
        Short,          // a one-byte payload (the reason byte only)
        Empty,          // an empty packet (C0 C0)
        CorruptEscape,  // a packet with the escape pair DB 41
        Replace,        // `payload` instead of the normal reply
        Prefix,         // `payload` as an extra packet, then the normal reply
        Refuse,         // the normal reply's op with `reason`, and the request is not carried out
        Unplug,         // the device vanishes
        Garbage,        // `payload` sent raw (no framing), then the normal reply
    };
    // A fault applied to requests with op `op` (-1: any), after `skip` matching requests,
    // for `times` requests (-1: all that follow).
    struct FaultRule {
        FaultRule(int op = -1, Fault fault = Fault::Silent, int skip = 0, int times = -1,
                  double delay = 0, QByteArray payload = {}, quint8 reason = 0xE2)
            : op(op),
              fault(fault),
              skip(skip),
              times(times),
              delay(delay),
              payload(std::move(payload)),
              reason(reason) {}
        int op;
        Fault fault;
        int skip;
        int times;
        double delay;        // Late; Refuse: the refusal leaves that much later
        QByteArray payload;  // Replace, Prefix, Garbage
        quint8 reason;       // Refuse
    };

    // One request as the chip decoded it.
    struct Request {
        double time = 0;
        Mode mode = Mode::Off;  // mode the chip was in when it arrived
        int op = 0;
        quint32 address = 0;  // first payload word, when present
        quint32 length = 0;   // second payload word, when present
        bool crcOk = true;
        QByteArray payload;  // bytes after the 8-byte header (data of writes is dropped
                             // beyond 64 bytes to keep the log small)
    };

    // One line state as the chip observed it.
    struct LineState {
        double time = 0;
        bool dtr = false;
        bool rts = false;
    };

    K210Chip();
    explicit K210Chip(Config config);
    ~K210Chip() override;

    // Device
    void opened() override;
    void closed() override;
    void linesChanged(bool dtr, bool rts) override;
    void hostRateChanged(qint32 baud) override;
    void received(const QByteArray& bytes) override;

    // Adds a fault rule; rules are checked in the order added, the first match applies.
    void addFault(const FaultRule& rule);
    void clearFaults();

    // Forces a mode (tests that start from the stub side, for instance).
    void setMode(Mode mode);
    Mode mode() const { return mode_; }
    const Config& config() const { return config_; }
    // The chip's own line rate now (0 while it follows the host).
    qint32 chipRate() const { return chipRate_; }

    // SRAM contents (6 MiB from 0x80000000) and flash contents (16 MiB, erased to 0xFF).
    QByteArray sram(quint32 address, qint64 length) const;
    const QByteArray& flash() const;
    // Puts `data` into the flash at `address` as if it had always been there (test set-up).
    void setFlash(quint32 address, const QByteArray& data);
    // Lowest and one-past-highest flash address written since construction (0, 0 if none).
    quint32 flashWrittenBegin() const { return writtenBegin_; }
    quint32 flashWrittenEnd() const { return writtenEnd_; }
    // Seconds of flash work the model has charged so far (erase, program, read-back, and the
    // stub's decoding and hashing), for benchmarks.
    double flashWorkTime() const { return flashWork_; }
    // Flash chip type selected by the last successful init, -1 before.
    int flashType() const { return flashType_; }

    // Everything the chip decoded, oldest first.
    const QList<Request>& requests() const { return requests_; }
    // Requests with op `op`.
    QList<Request> requests(int op) const;
    // Line states as they reached the chip, oldest first.
    const QList<LineState>& lineHistory() const { return lines_; }
    // Modes the chip entered, with their times, oldest first.
    const QList<QPair<double, Mode>>& modeHistory() const { return modes_; }

    // Called when the host closes the line (the simulator program dumps the flash here).
    std::function<void()> onClosed;

    static constexpr quint32 kSramBase = 0x80000000;
    static constexpr qint64 kSramSize = 6 * 1024 * 1024;
    static constexpr qint64 kFlashSize = 16 * 1024 * 1024;
    static constexpr qint32 kStage0Value = 1523684;
    static constexpr qint32 kStage0Rate = 1500000;
    // How long a rate change stays on trial without a valid request before the stub goes back.
    static constexpr double kRateFallback = 1.0;
    // Frames garbled so far, towards the host and from it.
    int garbledSent() const { return garbledSent_; }
    int garbledReceived() const { return garbledReceived_; }

  private:
    void enter(Mode mode);
    void applyLines(bool dtr, bool rts);
    void handlePacket(const QByteArray& packet);
    QByteArray handleIsp(Request& r, const QByteArray& body);
    // `work`: seconds before the reply; `after`: seconds of work that follow the reply.
    QByteArray handleStub(Request& r, const QByteArray& body, double* work, double* after);
    QByteArray handleExtension(Request& r, const QByteArray& body, double* work, double* after);
    // DB: the range read piece by piece, each piece the part of one 64 KiB block it covers,
    // answered with DB E0, its address and length, a kind byte and, for kind 0, its SHA-256 and
    // bytes; kind 1 marks a piece that reads all 0xFF and carries nothing more. The stub reads
    // and hashes a piece, then sends it, then goes on with the next: every piece but the last
    // is sent from here, the last is returned. DC: erases the 4 KiB-aligned range (64 KiB
    // blocks where they fit) and answers DC E0 with its address and length.
    QByteArray handleReadErase(Request& r, const QByteArray& body, double* work);
    // DF {rate, index, count, length, data}: answered DF E0, rate and index, the frames the
    // stub dropped since the last rate change and its overruns (none here; 4 bytes each), the
    // SHA-256 of the data as received, then the data. A check that arrives whole while a rate
    // is on trial starts the trial's wait again.
    QByteArray handleLineCheck(Request& r, const QByteArray& body, double* work);
    // A rate change on trial: without a valid request other than a check or another change
    // within kRateFallback, the chip goes back to the confirmed rate.
    void startTrial();
    // Whether the next frame in one direction is garbled (see Config::garbleAbove).
    bool garbleNext(quint32& sequence);
    // Seconds the SLIP frame of `payload` takes on the line at the chip's rate.
    double frameLineTime(const QByteArray& payload) const;
    // Stores `data` at `address` as the stub would write it, applying the page faults, and
    // returns the seconds it takes. Sets *weak when the weak page was among it.
    double writeFlash(quint32 address, const QByteArray& data, bool* weak);
    // Writes one aligned 64 KiB block of the compressed path, whose computing overlaps the
    // flash's own busy time; returns the seconds it takes.
    double writeWholeBlock(quint32 address, const QByteArray& data, double inflateTime,
                           bool hashing, bool* weak);
    // Puts `data` into the flash array, with the configured weak and corrupt pages.
    void storeInFlash(quint32 address, const QByteArray& data, bool* weak);
    // Seconds of reading `bytes` from the flash in read commands of at most `perCommand` bytes.
    double readTime(qint64 bytes, qint64 perCommand = 256) const;
    void noteWritten(quint32 address, qint64 length);
    void reply(const QByteArray& payload);
    // Frames `payload` and sends it `delay` seconds from now, or later: after whatever was
    // queued before it.
    void sendFrame(const QByteArray& payload, double delay = 0);
    void transmit(const QByteArray& bytes, double delay);
    const FaultRule* matchFault(int op);

    Config config_;
    Mode mode_ = Mode::Firmware;
    qint32 chipRate_ = 0;
    bool inReset_ = false;
    quint64 resetEpoch_ = 0;
    bool dtr_ = false;
    bool rts_ = false;
    // Allocated on first use, so that tests can keep many chips around.
    QByteArray& sramBytes() const;
    QByteArray& flashBytes() const;
    mutable QByteArray sram_;
    mutable QByteArray flash_;
    quint32 writtenBegin_ = 0;
    quint32 writtenEnd_ = 0;
    int flashType_ = -1;
    // receive state
    bool inFrame_ = false;
    bool escape_ = false;
    QByteArray frame_;
    struct RuleState {
        FaultRule rule;
        int seen = 0;
    };
    QList<RuleState> rules_;
    QList<Request> requests_;
    QList<LineState> lines_;
    QList<QPair<double, Mode>> modes_;
    double rxBusyUntil_ = 0;
    double flashBusyUntil_ = 0;      // the stub is busy with flash work until then
    std::deque<QByteArray> outbox_;  // bytes waiting to be sent, in order
    double outboxDue_ = 0;           // when the last of them leaves
    double flashWork_ = 0;
    // The rate and its trial.
    qint32 confirmedRate_ = 115200;
    bool onTrial_ = false;
    quint64 trialEpoch_ = 0;
    quint32 framingErrors_ = 0;  // requests dropped since the last rate change
    // A confirmed rate that stops working: after kDamagedRun dropped requests in a row and no
    // valid one for kRateFallback, the stub goes back to 115,200 baud.
    static constexpr int kDamagedRun = 3;
    int damagedRun_ = 0;
    quint64 damagedEpoch_ = 0;
    void watchDamagedRun();
    // The garbling line: frames seen above its rate, the two sequences, frames garbled.
    int framesAbove_ = 0;
    quint32 sendSequence_ = 0x9E3779B9u;
    quint32 receiveSequence_ = 0x7F4A7C15u;
    int garbledSent_ = 0;
    int garbledReceived_ = 0;
    // Whole 64 KiB blocks the stub found erased by looking past the end of its reads while
    // their pieces were on the line; kept from one read to the next, dropped at any other
    // request.
    struct ReadAhead {
        bool valid = false;
        std::vector<bool> erased;
        qint64 next = 0;    // the block it looks at
        qint64 offset = 0;  // bytes of it read so far, all 0xFF
    } ahead_;
    // The stub looks ahead for `seconds` of sending.
    void lookAhead(double seconds);
    bool knownErased(qint64 address) const;
    struct Session;
    std::shared_ptr<Session> session_;  // shared_ptr: Session is complete only in k210flash.cpp
};
