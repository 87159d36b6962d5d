// The flash job: one call of Burnlet::process, from options to a rebooted board.

#include "flasher/console/serialterminal.h"
#include "flasher/image/image.h"
#include "flasher/image/package.h"
#include "flasher/job/boards.h"
#include "flasher/job/burnlet.h"
#include "flasher/job/flashroom.h"
#include "flasher/job/imagecheck.h"
#include "flasher/job/portchoice.h"
#include "flasher/job/portnames.h"
#include "flasher/job/tooljob.h"
#include "flasher/protocol/maixloader.h"
#include "flasher/protocol/stubimage.h"
#include "platform/pathtext.h"

#include <QFile>

#include <cstdio>
#include <cstdlib>

namespace {

enum ProgramFileFormat { FMT_BINARY = 0, FMT_ELF = 1, FMT_KFPKG = 2 };

// Entry attempts before the job gives up (the sixteenth raises at once).
constexpr int kMaxEntryAttempts = 15;

// The port name users of this platform would type, shown when no chip answers.
#ifdef Q_OS_WIN
constexpr const char* kExamplePort = "COM3";
#else
constexpr const char* kExamplePort = "/dev/ttyUSB0";
#endif

void runReset(MAIXLoader& loader, BoardReset sequence) {
    switch (sequence) {
        case BoardReset::IspDan:
            loader.reset_to_isp_dan();
            break;
        case BoardReset::IspKd233:
            loader.reset_to_isp_kd233();
            break;
        case BoardReset::IspGoD:
            loader.reset_to_isp_goD();
            break;
        case BoardReset::BootDan:
            loader.reset_to_boot_dan();
            break;
        case BoardReset::BootKd233:
            loader.reset_to_boot_kd233();
            break;
        case BoardReset::BootMaixgo:
            loader.reset_to_boot_maixgo();
            break;
        case BoardReset::BootGoD:
            loader.reset_to_boot_goD();
            break;
    }
}

// Burnlet::running for the life of this object, however the job ends.
class RunningFlag {
  public:
    explicit RunningFlag(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
    ~RunningFlag() { flag_ = false; }
    RunningFlag(const RunningFlag&) = delete;
    RunningFlag& operator=(const RunningFlag&) = delete;

  private:
    std::atomic<bool>& flag_;
};

QString messageOf(const std::exception& e) {
    if (const auto* f = dynamic_cast<const FlasherError*>(&e)) return f->message();
    return QString::fromUtf8(e.what());
}

// True when `bytes` hold a Telnet command that negotiates an option: IAC (0xFF) followed by
// WILL, WONT, DO, DONT (0xFB to 0xFE) or a subnegotiation (0xFA).
bool speaks_telnet(const QByteArray& bytes) {
    for (int i = 0; i + 1 < bytes.size(); ++i)
        if (quint8(bytes[i]) == 0xFF && quint8(bytes[i + 1]) >= 0xFA && quint8(bytes[i + 1]) != 0xFF)
            return true;
    return false;
}

// One reset and ISP greeting; true when the boot ROM answered, false when it stayed silent.
bool tryEntry(Burnlet& job, const QString& mark, BoardReset sequence) {
    job.log({mark}, QString());
    runReset(*job.loader, sequence);
    // Whatever the chip sent before this reset (the rest of a garbled greeting reply) is read
    // past, so the greeting's reply is the first frame the reader sees. A chip sends nothing
    // unasked; a Telnet server starts its option negotiation as soon as it is connected, so
    // a raw TCP port that speaks first with Telnet commands is a port server's RFC 2217 port.
    SerialPort& port = job.loader->port();
    const QByteArray before = port.read(port.bytesWaiting(), 0);
    port.discardInput();
    if (job.args.port.startsWith(QLatin1String("socket://"), Qt::CaseInsensitive) &&
        speaks_telnet(before))
        job.fail({QStringLiteral("this port speaks RFC 2217 (Telnet): use rfc2217://%1")
                      .arg(job.args.port.mid(int(qstrlen("socket://"))))});
    try {
        job.loader->greeting();
        return true;
    } catch (const TimeoutError&) {
        return false;
    } catch (const ShortResponseError&) {
        // A reply cut short (or the empty frame of a reader that came in mid-frame) is lost
        // like a garbled one: the next try resets and greets again.
        return false;
    }
}

// Resets the chip into ISP mode until its boot ROM answers a greeting, detecting the board
// when none was named. Gives up after kMaxEntryAttempts attempts.
// `portGiven`: the user named the port, so the advice is about the board, not the port.
void enterIspMode(Burnlet& job, bool portGiven) {
    const std::optional<BoardProfile> named = board_profile(job.args.Board);
    int attempts = 0;
    for (;;) {
        job.checkKillExit();
        try {
            if (++attempts > kMaxEntryAttempts) {
                if (portGiven)
                    job.fail({QStringLiteral("No Kendryte K210 answered on %1. Check the "
                                             "connection, name the board with ")
                                  .arg(job.args.port) +
                              job.BASH_TIPS.GREEN + QStringLiteral("`-B`") + job.BASH_TIPS.DEFAULT +
                              QStringLiteral(" so that its reset is used, or put the chip into "
                                             "ISP mode by hand (hold BOOT, press RESET) and run "
                                             "the command again")});
                job.fail({QStringLiteral("No vaild Kendryte K210 found in Auto Detect, Check Your "
                                         "Connection or Specify One by") +
                          job.BASH_TIPS.GREEN + QStringLiteral("`-p ") +
                          QString::fromLatin1(kExamplePort) + QStringLiteral("`")});
            }
            if (named) {
                if (tryEntry(job, named->mark, named->ispEntry)) return;
                continue;
            }
            for (const DetectionTry& t : detection_tries()) {
                if (!tryEntry(job, t.mark, t.ispEntry)) continue;
                job.args.Board = t.board;
                job.log();
                job.info({t.info});
                return;
            }
        } catch (const CancelError&) {
            throw;
        } catch (const std::exception& e) {
            job.log();
            job.raise_exception(FlasherError(QStringLiteral("Greeting fail, check serial port (") +
                                             messageOf(e) + QStringLiteral(")")));
        }
    }
}

}  // namespace

void Burnlet::process(const ProcessOptions& options) {
    // Settle the job: cancel cleared, colour on, 0.5 s receive budget.
    resetJobState();
    const RunningFlag runningFlag(running);
    const QByteArray ISP_PROG = builtinStubImage();

    if (options.terminal) {
        args = commandLineArgs;
    } else {
        args = JobArgs{};
        args.port = options.dev;
        args.flash = QStringLiteral("1");
        args.baudrate = options.baudrate;
        args.Board = options.board;
        args.sram = options.sram;
        args.firmware = options.file;
        args.noansi = options.noansi;
        args.Slow = options.slow_mode;
    }
    terminal = options.terminal;
    terminal_auto_size = options.terminal_auto_size;
    terminal_size = options.terminal_size;
    callback = options.callback;

    args.Board = canonical_board(args.Board);
    if (args.noansi) {
        setColourMode(false);
        info({"ANSI colors not used"});
    }
    const bool manually_set_the_board = !args.Board.isEmpty();
    // The command line refuses such a rate itself; an embedding program may still pass one.
    if (args.baudrate <= 0)
        raise_exception(InvalidValueError(
            QStringLiteral("Invalid baud rate %1: the line rate must be a positive number of baud")
                .arg(args.baudrate)));

    // Read, erase, verify and info jobs refuse what they cannot do before a port is opened;
    // for a write, what can be known wrong about the file and the key is refused there too.
    const bool toolJob = args.tools.any() && !args.sram;
    if (toolJob)
        check_tool_job(*this);
    else
        check_before_port(*this);

    // Port choice.
    const QString noPort = QStringLiteral(
                               "No vaild COM Port found in Auto Detect, Check Your Connection or "
                               "Specify One by") +
                           BASH_TIPS.GREEN + QStringLiteral("`--port/-p`");
    const bool portGiven = args.port != QLatin1String("DEFAULT");
    if (const std::optional<QString> problem = network_port_problem(args.port))
        raise_exception(RefusedError(errorText({*problem})));
    if (portGiven) {
        info({"COM Port Selected Manually: ", args.port});
    } else {
        const std::optional<BoardProfile> profile = board_profile(args.Board);
        const PortSearch search = profile ? profile->portSearch : PortSearch::VendorPattern;
        const std::optional<QString> found = choose_default_port(lister().ports(), search);
        if (!found) fail({noPort});
        args.port = *found;
        info({"COM Port Auto Detected, Selected ", args.port});
    }

    setLoader(std::make_unique<MAIXLoader>(*this, args.port, 115200));
    watchLoaderPort();
    if (!loader->port().hasModemLines())
        warn({"Port", args.port,
              "has no modem-control lines: the board was not reset through DTR/RTS; put it "
              "into ISP mode by hand if it does not answer"});

    // Recognise the firmware file (a tool job has none).
    QFile file(args.firmware);
    if (!toolJob && !file.exists())
        fail({"Unable to find the firmware at ", native_path(args.firmware)});
    if (!toolJob && !file.open(QIODevice::ReadOnly))
        throw FlasherError(QStringLiteral("Unable to open %1: %2")
                               .arg(native_path(args.firmware), file.errorString()));
    const QByteArray head = toolJob ? QByteArray() : file.read(4);
    ProgramFileFormat format = FMT_BINARY;
    if (head.startsWith("PK")) {
        if (is_package(args.firmware, head))
            format = FMT_KFPKG;
        else
            info({"Find a zip file, but not with ext .kfpkg:", native_path(args.firmware)});
    } else if (head == QByteArray("\x7f"
                                  "ELF",
                                  4)) {
        format = FMT_ELF;
        if (!args.sram)
            fail({"This is an ELF file and cannot be programmed to flash directly:",
                  native_path(args.firmware), BASH_TIPS.DEFAULT,
                  "\r\nPlease retry:", native_path(args.firmware + QStringLiteral(".bin"))});
        info({"Find an ELF file:", native_path(args.firmware)});
    }
    // A program that cannot fit the SRAM is refused before the chip is even reset.
    if (args.sram && format != FMT_KFPKG) loader->check_fits_sram(file, format == FMT_ELF);

    // Bring the chip into ISP mode.
    info({"Trying to Enter the ISP Mode..."});
    enterIspMode(*this, portGiven);

    ISP_RECEIVE_TIMEOUT = 3;
    // From here on the board answers every request: a long silence means it went away. An
    // embedded job keeps the loader's own retry limits and their messages.
    if (terminal) armSilenceWatch();
    log();
    info({"Greeting Message Detected, Start Downloading ISP"});

    if (manually_set_the_board && !args.Slow && (args.baudrate >= 1500000 || args.sram))
        loader->change_baudrate_stage0(args.baudrate);

    auto readAll = [&]() {
        file.seek(0);
        return file.readAll();
    };
    if (args.sram) {
        if (format == FMT_KFPKG)
            raise_exception(FlasherError(tuple2str({ERROR_MSG, "Unable to load kfpkg to SRAM"})));
        if (format == FMT_ELF) {
            file.seek(0);
            loader->load_elf_to_sram(file);
        } else {
            loader->install_flash_bootloader(readAll());
        }
    } else {
        QByteArray stub = ISP_PROG;
        loader->stub_is_builtin = args.bootloader.isEmpty();
        if (!args.bootloader.isEmpty()) {
            QFile stubFile(args.bootloader);
            if (!stubFile.open(QIODevice::ReadOnly))
                throw FlasherError(QStringLiteral("Unable to open %1: %2")
                                       .arg(native_path(args.bootloader), stubFile.errorString()));
            stub = stubFile.readAll();
        }
        loader->install_flash_bootloader(stub);
    }
    loader->boot();

    if (args.sram) {
        info({"Boot user code from SRAM"});
        if (args.terminal) {
            closeLoaderPort();
            running = false;  // the terminal is not part of the job
            std::exit(open_terminal(ports(), args.port, false));
        }
        closeLoaderPort();
        raise_exception(FlasherError(QStringLiteral("Burn SRAM OK")));
    }

    // Flash mode.
    loader->port().setBaudRate(115200);
    info({"Wait For 0.1 second for ISP to Boot"});
    clock().sleepFor(0.1);
    loader->flash_greeting();
    if (args.baudrate != 115200) {
        // A refused rate leaves the line as it was and the stub ready: nothing to greet again.
        if (loader->change_baudrate(args.baudrate)) {
            loader->prove_rate(args.baudrate, 115200);
            info({"Baudrate changed, greeting with ISP again ... "});
            loader->flash_greeting();
        }
    }
    bool flashTypeOk = false;
    const int flashType = args.flash.trimmed().toInt(&flashTypeOk, 10);
    if (!flashTypeOk)
        raise_exception(
            InvalidValueError(QStringLiteral("invalid SPI flash type: '%1'").arg(args.flash)));
    loader->init_flash(flashType);

    if (toolJob) {
        run_tool_job(*this, *loader);
        flash_stopped_at.reset();
        if (const std::optional<BoardProfile> profile = board_profile(args.Board))
            runReset(*loader, profile->reboot);
        info({"Rebooting..."});
        closeLoaderPort();
        return;
    }

    // Refused before the file is read: the image must fit the flash the stub reported.
    if (format != FMT_KFPKG)
        require_flash_room(*this, *loader, 0,
                           quint64(firmware_image::framed_size(file.size(), !args.key.isEmpty())),
                           native_path(args.firmware));
    if (format == FMT_KFPKG) {
        file.close();
        kfpkg::flash_kfpkg(*this, *loader, args.firmware);
    } else if (!args.key.isEmpty()) {
        const QByteArray aesKey = decode_hex_key(args.key);
        if (aesKey.size() != 16)
            raise_exception(InvalidValueError(QStringLiteral("AES key must by 16 bytes")));
        loader->flash_firmware(readAll(), aesKey, 0, true);
    } else {
        loader->flash_firmware(readAll(), std::nullopt, 0, true);
    }

    // Every image is written: a cancel from here on leaves a whole flash behind.
    flash_stopped_at.reset();

    // The board option holds one of the six canonical names by now: named or detected.
    if (const std::optional<BoardProfile> profile = board_profile(args.Board))
        runReset(*loader, profile->reboot);

    info({"Rebooting..."});
    closeLoaderPort();
    if (args.terminal) {
        running = false;  // the terminal is not part of the job
        std::exit(open_terminal(ports(), args.port, true));
    }
}
