#pragma once

#include "flasher/console/console.h"
#include "flasher/job/errors.h"
#include "flasher/console/terminalsize.h"
#include "flasher/job/toolargs.h"
#include "serial/clock.h"
#include "serial/serialport.h"
#include "serial/systemports.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <atomic>
#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class MAIXLoader;

// One piece of a log line: a text, or a whole number that prints in decimal.
class LogPiece {
  public:
    LogPiece(const QString& text) : text_(text) {}
    LogPiece(const char* text) : text_(QString::fromUtf8(text)) {}
    template <std::integral T>
    LogPiece(T number) : number_(static_cast<qint64>(number)), text_(QString::number(number)) {}

    // True when the piece was given as a number.
    bool isNumber() const { return number_.has_value(); }
    // The number; only meaningful when isNumber().
    qint64 number() const { return number_.value_or(0); }
    // The printed form: the text, or the number in decimal.
    const QString& text() const { return text_; }

  private:
    std::optional<qint64> number_;
    QString text_;
};

using LogPieces = QList<LogPiece>;

// Receives every log line instead of standard output: the pieces unjoined, and the line end
// when the caller gave one (nullopt means the default line feed).
using PrintCallback =
    std::function<void(const LogPieces& pieces, const std::optional<QString>& end)>;

// Progress report for embedding programs: kind ("ISP", "BIN" or a package entry's name),
// frames done, frame count, speed text.
using ProgressCallback =
    std::function<void(const QString& kind, qint64 iteration, qint64 total, const QString& suffix)>;

// The options a job runs from. A command-line job gets them from the command line, an embedded
// job from fixed values and the parameters of process().
struct JobArgs {
    QString port = QStringLiteral("DEFAULT");  // "DEFAULT": choose automatically
    QString flash = QStringLiteral("1");       // SPI flash chip type, 0 or 1, as decimal text
    qint32 baudrate = 115200;                  // line rate for the transfer
    QString bootloader;                        // stub image file; empty: the built-in stub
    QString key;                               // AES key as hexadecimal text; empty: no encryption
    bool verbose = false;                      // one line per frame sent and received
    bool terminal = false;                     // open the serial terminal when the job ends
    bool noansi = false;                       // no-colour mode
    bool sram = false;                         // load into SRAM and run instead of flashing
    QString Board;                             // board name, empty: detect
    bool Slow = false;                         // slow mode: no stage-0 rate change
    QString firmware;                          // the firmware file
    ToolArgs tools;                            // read, erase, verify, info; several boards
};

// Parameters of process(). `terminal` true makes a command-line job whose options are taken
// from Burnlet::commandLineArgs; false makes an embedded job whose options come from the
// fields below (flash type 1, no bootloader file, no key, no terminal).
struct ProcessOptions {
    bool terminal = true;
    QString dev;
    qint32 baudrate = 1500000;
    QString board;
    bool sram = false;
    QString file;
    ProgressCallback callback;
    bool noansi = false;
    bool terminal_auto_size = false;
    TermSize terminal_size{50, 1};
    bool slow_mode = false;
};

// The K210 flasher: one process() call is one flash or SRAM job, run on the caller's thread.
// It also holds what a running job shares with its loader: options, settings, console state,
// the log function, cancellation and the fatal-error routine.
class Burnlet {
  public:
    // Ports, port listing and clock are seams for tests; production uses the machine's own.
    explicit Burnlet(PrintCallback cb = {}, PortFactory& ports = SystemPorts::instance(),
                     PortLister& lister = SystemPorts::instance(),
                     Clock& clock = SteadyClock::instance());
    ~Burnlet();
    Burnlet(const Burnlet&) = delete;
    Burnlet& operator=(const Burnlet&) = delete;

    // Runs one job (flasher/job.cpp). Returns when a flash job is done; an SRAM job ends by
    // throwing FlasherError("Burn SRAM OK"); every failure is thrown with its message text.
    void process(const ProcessOptions& options = {});

    // --- log and console (flasher/burnlet.cpp, flasher/console.cpp) ---

    // The single output path: to print_callback when set, else the pieces joined by one blank
    // and followed by `end` (default a line feed) on standard output, flushed.
    void log(const LogPieces& pieces = {}, const std::optional<QString>& end = std::nullopt);
    // Ends a line that earlier output left open (entry marks, a progress bar), so that what
    // follows starts on a line of its own. Does nothing with a log callback.
    void endOpenLine();
    // INFO tag, the pieces, the colour reset.
    void info(const LogPieces& pieces);
    // WARN tag, the pieces, the colour reset.
    void warn(const LogPieces& pieces);
    // tuple2str of the ERROR tag, the pieces and the colour reset.
    QString errorText(const QStringList& pieces) const;
    // raise_exception(FlasherError(errorText(pieces))).
    [[noreturn]] void fail(const QStringList& pieces);

    // Colour table and tags in colour (true) or as empty texts (false).
    void setColourMode(bool colour);
    // Draws one progress bar through log() and reports it to the progress callback.
    void printProgressBar(qint64 iteration, qint64 total, const QString& prefix = {},
                          const QString& suffix = {}, const QString& filename = {},
                          int decimals = 1, qint64 length = 100,
                          const QString& fill = QStringLiteral("="));
    // Columns and lines for progress bars: the probe, or terminal_size for an embedded job that
    // did not ask for automatic sizing; `fallback` when anything fails.
    TermSize get_terminal_size(TermSize fallback = {100, 24}, bool terminal = false) const;

    // --- cancellation and failure ---

    // Requests cancellation; safe from any thread and from the progress callback.
    void kill();
    // Throws CancelError (closing the loader's port) when cancellation was requested. Does not
    // clear the request; the next job does.
    void checkKillExit();
    // The job's fatal-error routine: closes the loader's port (errors in closing ignored), then
    // throws `error` as its own type.
    template <class E>
    [[noreturn]] void raise_exception(const E& error) {
        closeLoaderPort();
        throw error;
    }
    // Closes the current loader's port, if any; never throws.
    void closeLoaderPort() noexcept;

    // Replaces the job's loader (the old one is destroyed, closing its port).
    void setLoader(std::unique_ptr<MAIXLoader> next);
    // Puts a SilenceWatchPort between the loader and its port (flasher/job/silencewatch.h).
    void watchLoaderPort();
    // Starts the watch for a silent board (once the chip has answered).
    void armSilenceWatch();
    // The board may stay silent for `seconds` from now: a long operation has begun.
    void allow_silence(double seconds);

    // Starts a job's shared state afresh: cancel cleared, colour on, settings at their start
    // values. process() calls it first.
    void resetJobState();

    // --- seams ---
    PortFactory& ports() const { return ports_; }
    PortLister& lister() const { return lister_; }
    Clock& clock() const { return clock_; }

    // --- fields ---
    PrintCallback print_callback;
    std::atomic<bool> killProcess{false};
    // True while process() runs a job, up to the serial terminal: the span in which kill() is
    // heard.
    std::atomic<bool> running{false};
    // The latest job's loader; set through setLoader() so that kill() from another thread
    // never sees it half-replaced.
    std::unique_ptr<MAIXLoader> loader;

    // Options of the running job, and those a command-line job takes (filled by the entry).
    JobArgs args;
    JobArgs commandLineArgs;

    // Job settings.
    double ISP_RECEIVE_TIMEOUT = 0.5;  // seconds; 3 once the chip has answered the ISP greeting
    int MAX_RETRY_TIMES = 10;
    qint64 ISP_FLASH_DATA_FRAME_SIZE = 65536;

    // Where the running job stopped changing the flash: the first address that a request
    // sent to write or erase it has not had confirmed. Empty until the first such request,
    // and again once the job's writes or erases are all done; a job that fails while it is
    // set leaves the flash partly written (or partly erased, `flash_erasing`).
    std::optional<quint64> flash_stopped_at;
    bool flash_erasing = false;
    // Records a request that changes the flash from `address` (an erase when `erase`).
    void note_flash_change(quint64 address, bool erase) {
        flash_stopped_at = address;
        flash_erasing = erase;
    }
    // What a job that ended early must tell about the flash: "stopped at 0x…: the flash is
    // partly written; run the same command again", or for an erase "the flash is partly erased
    // from 0x… ; run the command again" (pieces as the log joins them); empty when the job
    // left no change unfinished.
    LogPieces damage_note() const;
    // damage_note() as one text.
    QString damage_text() const;
    // The job clock's time when the job began, for the times of --verbose frame lines.
    double job_started_at = 0;

    // Console state.
    ColourTable BASH_TIPS = ColourTable::colour();
    QString ERROR_MSG, WARN_MSG, INFO_MSG;

    // Values the console output reads: command-line job or not, and the sizing of bars.
    bool terminal = true;
    bool terminal_auto_size = false;
    TermSize terminal_size{50, 1};
    ProgressCallback callback;
    // The size probe behind get_terminal_size().
    TerminalSize sizeProbe;

  private:
    PortFactory& ports_;
    PortLister& lister_;
    Clock& clock_;
    mutable std::mutex loaderMutex_;
    // The watch on the current loader's port; null when there is none.
    class SilenceWatchPort* silenceWatch_ = nullptr;
    // Standard output ends in the middle of a line (no log callback involved).
    bool lineOpen_ = false;
};
