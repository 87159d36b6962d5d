/*
 * Turns an argument list into either a job description or finished text for stdout or stderr; it
 * neither prints nor starts the job itself. One option table feeds getopt_long, the usage line,
 * the help text and the option names in error messages, so a changed row shows up in all of them.
 * Parsing has two stages: a loop checks and stores each option as getopt reports it, then the
 * checks after the loop decide whether the options and positional arguments fit together. The
 * first problem found ends the parse with a fresh result of status 2, so half-filled options do
 * not reach the caller. A mutex is held from the reset of getopt's globals until the result is
 * returned, because optind is still read after the loop.
 */
#include "flasher/cli/cli.h"

#include "flasher/job/boards.h"

#include <QByteArray>
#include <QFileInfo>

#include <getopt.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

// One row of the option table. A row only makes an option known to getopt and the help; storing
// its value takes a case in parse_command_line or, for a long-only option, a branch by name there
// or in takeToolOption.
struct OptionDef {
    char shortName;  // 0: long form only
    const char* longName;
    // Whether getopt demands a value. It can demand one at most, so --erase-region counts as a
    // one-value option here and takeToolOption fetches its second argument.
    bool takesValue;
    // Shown after the option in usage and help, and read only when takesValue is set; switches
    // leave it null.
    const char* metavar;
    const char* help;
};

// In help order; getopt_long sees them in the same order.
const OptionDef kOptions[] = {
    {'h', "help", false, nullptr, "show this help message and exit"},
    {'p', "port", true, "PORT",
     "Serial port (/dev/ttyUSB0, COM3, rfc2217://HOST:PORT, socket://HOST:PORT); give -p again "
     "for more boards, or -p all for every board plugged in"},
    {'f', "flash", true, "FLASH", "SPI Flash type, 0 for SPI3, 1 for SPI0"},
    {'b', "baudrate", true, "BAUDRATE", "UART baudrate for uploading firmware"},
    {'l', "bootloader", true, "BOOTLOADER", "Bootloader bin path"},
    {'k', "key", true, "KEY", "AES key in hex, if you need encrypt your firmware."},
    {'v', "version", false, nullptr, "Print version."},
    {0, "verbose", false, nullptr, "Increase output verbosity"},
    {'t', "terminal", false, nullptr, "Start a serial terminal on the port after the job"},
    {'n', "noansi", false, nullptr, "Do not use ANSI colors, recommended in Windows CMD"},
    {'s', "sram", false, nullptr, "Download firmware to SRAM and boot"},
    {'B', "Board", true, "{kd233,dan,bit,bit_mic,goE,goD,maixduino,trainer}", "Select dev board"},
    {'S', "Slow", true, "SLOW", "Slow download mode"},
    // Beyond writing: reads, erases, checks and facts, through the built-in stub.
    {0, "read", true, "FILE", "Read the flash into FILE (a .kfpkg FILE writes it back)"},
    {0, "address", true, "ADDRESS",
     "Flash address for --read and for an image given to --verify (default 0)"},
    {0, "size", true, "SIZE",
     "Bytes for --read (default: to the end of the flash); K and M suffixes and 0x hex accepted"},
    {0, "erase", false, nullptr, "Erase the whole flash chip"},
    {0, "erase-region", true, "ADDRESS SIZE",
     "Erase SIZE bytes from ADDRESS, both multiples of 4 KiB"},
    {0, "verify", true, "FILE",
     "Compare the flash with FILE (an image or a .kfpkg) without writing"},
    {0, "info", false, nullptr, "Show the board's flash, stub and line facts"},
};

// Options with a long form only get ids past every character.
constexpr int kLongOnlyBase = 1000;

// The subtraction gives the row's index, so `o` must be a reference into kOptions itself, not a
// copy. --verbose in row 7 gets 1007 and --read in row 13 gets 1013. Moving rows changes these
// ids, which does no harm because long-only options are told apart by name, not by number.
int optionId(const OptionDef& o) {
    return o.shortName ? o.shortName : kLongOnlyBase + int(&o - kOptions);
}

// Names an option in error messages with both of its forms, such as -p/--port, or just --read when
// there is no short one.
QString optionLabel(const OptionDef& o) {
    QString label;
    if (o.shortName) label = QStringLiteral("-%1/").arg(QLatin1Char(o.shortName));
    return label + QStringLiteral("--") + QLatin1String(o.longName);
}

// Maps an id from getopt back to its row. It returns null for anything that is not an option's id,
// such as the '?' of an unknown option, so callers must check.
const OptionDef* definitionOf(int id) {
    for (const OptionDef& o : kOptions)
        if (optionId(o) == id) return &o;
    return nullptr;
}

// Builds the one-line summary from the table, using the short form where there is one: [-h] [-p
// PORT] ... [--read FILE].
QString usageLine(const QString& program) {
    QString line = QStringLiteral("usage: ") + program;
    for (const OptionDef& o : kOptions) {
        QString item = o.shortName ? QStringLiteral("-%1").arg(QLatin1Char(o.shortName))
                                   : QStringLiteral("--") + QLatin1String(o.longName);
        if (o.takesValue) item += QLatin1Char(' ') + QLatin1String(o.metavar);
        line += QStringLiteral(" [") + item + QLatin1Char(']');
    }
    return line + QStringLiteral(" [firmware]\n");
}

// The long options that `text` (without its leading dashes and any "=value") abbreviates.
QStringList longCandidates(const QString& text) {
    QStringList hits;
    for (const OptionDef& o : kOptions) {
        const QString name = QLatin1String(o.longName);
        // An exact name wins over longer names that start with it: "erase" gives just erase,
        // although erase-region begins the same way, while "eras" gives both.
        if (name == text) return {name};
        if (name.startsWith(text)) hits << name;
    }
    return hits;
}

// Starts from a new CommandLine, so whatever was parsed before the error is dropped and runJob is
// not set. The usage line already ends in a newline, which puts the "program: error: reason" part
// on a line of its own.
CommandLine malformed(const QString& program, const QString& reason) {
    CommandLine result;
    result.status = 2;
    result.stdErr = usageLine(program) + program + QStringLiteral(": error: ") + reason + '\n';
    return result;
}

// Decimal integer as the user typed it: blanks around it and a sign are fine.
// A line rate must also fit the serial layer's 32-bit rate.
bool parseDecimal(const QString& text, qint32* value) {
    bool ok = false;
    *value = text.trimmed().toInt(&ok, 10);
    return ok;
}

// The SPI flash types flash init knows: 0 (SPI3) and 1 (SPI0), as decimal text.
bool validFlashType(const QString& text) {
    bool ok = false;
    const int type = text.trimmed().toInt(&ok, 10);
    // The number counts, not its spelling: "01" passes as 1, and the caller keeps the text as it
    // was typed.
    return ok && (type == 0 || type == 1);
}

// A flash address or size: decimal or 0x hexadecimal, optionally followed by K (KiB) or M
// (MiB); it must fit 32 bits.
bool parseFlashNumber(const QString& text, quint32* value) {
    QString t = text.trimmed();
    quint64 unit = 1;
    // K and M are not hexadecimal digits, so the suffix cannot be confused with the number before
    // it: 0x10K is 16 times 1024, or 16384.
    if (t.endsWith(QLatin1Char('K'), Qt::CaseInsensitive)) unit = 1024;
    if (t.endsWith(QLatin1Char('M'), Qt::CaseInsensitive)) unit = 1024 * 1024;
    if (unit > 1) t.chop(1);
    bool ok = false;
    const quint64 n = t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive)
                          ? t.mid(2).toULongLong(&ok, 16)
                          : t.toULongLong(&ok, 10);
    // Dividing the limit by the unit tests for overflow before the multiplication. With M the
    // largest accepted number is 4095; 4096M would be exactly 4 GiB, one more than 32 bits hold. A
    // lone "K" leaves no digits and is refused too.
    if (!ok || t.isEmpty() || n > 0xFFFFFFFFull / unit) return false;
    *value = quint32(n * unit);
    return true;
}

// Takes the value of one of the options beyond writing into `opt`; returns what is wrong with
// it, or an empty text. --erase-region takes the argument after its value as its size.
QString takeToolOption(const QString& name, const QString& value, int argc, char** argv,
                       JobArgs& opt, QStringList& toolsGiven) {
    ToolArgs& tools = opt.tools;
    const QString invalid = QStringLiteral("invalid address or size: '%1'");
    // --address and --size only refine another option, so they return before toolsGiven is
    // extended and do not count as a job of their own.
    if (name == QLatin1String("address")) {
        if (!parseFlashNumber(value, &tools.address)) return invalid.arg(value);
        tools.addressGiven = true;
        return {};
    }
    if (name == QLatin1String("size")) {
        quint32 size = 0;
        if (!parseFlashNumber(value, &size)) return invalid.arg(value);
        // Zero is refused here, so a size that is stored is nonzero by the time parse_command_line
        // tests tools.size.
        if (size == 0) return QStringLiteral("a read of 0 bytes reads nothing: '%1'").arg(value);
        tools.size = size;
        return {};
    }
    // Recorded once per appearance, so checkToolCombination refuses the same option given twice
    // just as it refuses two different ones.
    toolsGiven << QStringLiteral("--") + name;
    if (name == QLatin1String("read")) {
        tools.read = value;
        // Kept apart from the file name, so that the request is still on record when the name is
        // empty, as in --read=.
        tools.readGiven = true;
    } else if (name == QLatin1String("verify")) {
        tools.verify = value;
        tools.verifyGiven = true;
    } else if (name == QLatin1String("erase")) {
        tools.erase = true;
    } else if (name == QLatin1String("info")) {
        tools.info = true;
    } else if (name == QLatin1String("erase-region")) {
        // After an option with a value, optind points at the next argument to be scanned.
        // Something that looks like an option there means the size was left out; a lone "-" passes
        // this test but then fails as a number.
        if (optind >= argc || (argv[optind][0] == '-' && argv[optind][1] != '\0'))
            return QStringLiteral("expected 2 arguments");
        // Stepping optind past the size keeps getopt from treating it as a positional argument,
        // which checkToolCombination would refuse.
        const QString size = QString::fromUtf8(argv[optind++]);
        if (!parseFlashNumber(value, &tools.regionAddress)) return invalid.arg(value);
        if (!parseFlashNumber(size, &tools.regionSize)) return invalid.arg(size);
        if (tools.regionSize == 0)
            return QStringLiteral("a region of 0 bytes erases nothing: %1 %2").arg(value, size);
        // The flash erases in whole sectors of 4096 bytes. An address of 0x1800 leaves a remainder
        // of 2048 and is refused, while 0x1000 with a size of 0x2000 covers two sectors.
        if (tools.regionAddress % 4096 != 0 || tools.regionSize % 4096 != 0)
            return QStringLiteral("address and size must be multiples of 4 KiB (0x1000): %1 %2")
                .arg(value, size);
        tools.eraseRegion = true;
    }
    return {};
}

// What is wrong with a command line that asks for one of the options beyond writing.
QString checkToolCombination(const QStringList& toolsGiven, const JobArgs& opt,
                             const QStringList& positionals) {
    // toolsGiven must hold at least one entry, because the checks below name its first one in
    // their messages. The checks run in order and the first that fails is the one reported.
    if (toolsGiven.size() > 1)
        return QStringLiteral("argument %1: not allowed with argument %2")
            .arg(toolsGiven[1], toolsGiven[0]);
    if (opt.sram)
        return QStringLiteral("argument %1: not allowed with argument -s/--sram")
            .arg(toolsGiven[0]);
    // A key encrypts what is written: a verify compares with the image as a key would write
    // it, and nothing else has an image.
    if (!opt.key.isEmpty() && toolsGiven[0] != QLatin1String("--verify"))
        return QStringLiteral("argument -k/--key: not allowed with argument %1")
            .arg(toolsGiven[0]);
    // None of these options takes a firmware path, so a leftover argument is an error, including a
    // third number after --erase-region.
    if (!positionals.isEmpty())
        return QStringLiteral("unrecognized arguments: %1").arg(positionals.join(QLatin1Char(' ')));
    // Several boards means either a repeated -p or "all" as the first one; an "all" given later
    // lands in morePorts and counts through that list.
    const bool severalBoards = !opt.tools.morePorts.isEmpty() || opt.port == QLatin1String("all");
    if (severalBoards && opt.terminal)
        return QStringLiteral("argument -t/--terminal: not allowed with several ports");
    if (severalBoards && opt.tools.reads())
        return QStringLiteral("argument --read: reads one board at a time; give one -p");
    return {};
}

// getopt keeps its state in globals, so parses must not overlap.
std::mutex g_getoptMutex;

}  // namespace

// Walks the same table as the usage line, but shows both forms of each option with its help text
// in a second column that starts at character 24.
QString command_line_help(const QString& program) {
    QString help = usageLine(program);
    help += QStringLiteral("\npositional arguments:\n  firmware              firmware bin path\n");
    help += QStringLiteral("\noptional arguments:\n");
    for (const OptionDef& o : kOptions) {
        QString names =
            o.shortName ? QStringLiteral("-%1").arg(QLatin1Char(o.shortName)) : QString();
        if (o.shortName && o.takesValue) names += QLatin1Char(' ') + QLatin1String(o.metavar);
        if (!names.isEmpty()) names += QStringLiteral(", ");
        names += QStringLiteral("--") + QLatin1String(o.longName);
        if (o.takesValue) names += QLatin1Char(' ') + QLatin1String(o.metavar);
        QString line = QStringLiteral("  ") + names;
        // Names of up to 23 characters are padded, which leaves at least one blank before the help
        // text. "-p PORT, --port PORT" with its indent takes 22 and stays on one line; the --flash
        // entry takes 25, so its help moves to the next line under the same column.
        if (line.size() < 24)
            line = line.leftJustified(24);
        else
            line += QStringLiteral("\n") + QString(24, QLatin1Char(' '));
        help += line + QLatin1String(o.help) + '\n';
    }
    return help;
}

// Parses the arguments, the program name first, into a result that either asks for a job or
// carries text to show. An empty list is accepted and gets a default program name, since getopt
// begins scanning after argv[0].
CommandLine parse_command_line(const QStringList& arguments) {
    const QString program =
        arguments.isEmpty() ? QStringLiteral("burnlet") : QFileInfo(arguments[0]).fileName();

    // getopt_long works on C strings; keep them alive for the whole parse. UTF-8 carries every
    // character there and back, whatever the system's 8-bit encoding.
    std::vector<QByteArray> storage;
    storage.reserve(arguments.size() + 1);
    if (arguments.isEmpty()) storage.push_back(program.toUtf8());
    for (const QString& a : arguments) storage.push_back(a.toUtf8());
    std::vector<char*> argv;
    // The pointers are taken only once storage is complete. optarg later points into these
    // buffers, so storage must not change while the loop runs.
    for (QByteArray& s : storage) argv.push_back(s.data());
    // The closing null mirrors the argv of main and is not counted in argc.
    argv.push_back(nullptr);
    const int argc = int(storage.size());

    // A leading ':' makes a missing value come back as ':' instead of '?'.
    QByteArray shortOpts(":");
    std::vector<option> longOpts;
    for (const OptionDef& o : kOptions) {
        if (o.shortName) {
            shortOpts += o.shortName;
            if (o.takesValue) shortOpts += ':';
        }
        // With a null flag pointer getopt_long returns the id itself, so --port and -p both arrive
        // as 'p' and share one case below. Long-only options arrive as their ids from 1000 up.
        longOpts.push_back(
            {o.longName, o.takesValue ? required_argument : no_argument, nullptr, optionId(o)});
    }
    longOpts.push_back({nullptr, 0, nullptr, 0});

    // Held until the function returns: takeToolOption moves optind and the positional arguments
    // are collected from it after the loop.
    std::lock_guard<std::mutex> lock(g_getoptMutex);
    optind = 0;  // glibc: 0 also resets the scanner's internal state
    // getopt is to print nothing; errors go back to the caller in stdErr instead.
    opterr = 0;

    CommandLine result;
    JobArgs& opt = result.options;
    bool portGiven = false;
    // The tool options given, in order (--read, --erase, ...).
    QStringList toolsGiven;
    for (;;) {
        const int c =
            getopt_long(argc, argv.data(), shortOpts.constData(), longOpts.data(), nullptr);
        if (c == -1) break;
        const QString value = optarg ? QString::fromUtf8(optarg) : QString();
        // The argument getopt just looked at: where an unknown or ambiguous option is named.
        const QString current =
            QString::fromUtf8(argv[std::clamp(optind - 1, 1, std::max(1, argc - 1))]);
        switch (c) {
            // Help and version end the parse at once, without runJob, so later arguments are not
            // checked. An error in an earlier argument has already returned by then.
            case 'h':
                result.stdOut = command_line_help(program);
                return result;
            case 'v':
                result.stdOut = BURNLET_VERSION + '\n';
                return result;
            case 'p':
                // Given again, it names one more board for the same job.
                if (portGiven)
                    opt.tools.morePorts << value;
                else
                    opt.port = value;
                portGiven = true;
                break;
            case 'f':
                if (!validFlashType(value))
                    return malformed(program, QStringLiteral("argument -f/--flash: invalid "
                                                             "choice: '%1' (choose from 0, 1)")
                                                  .arg(value));
                opt.flash = value;
                break;
            case 'b':
                if (!parseDecimal(value, &opt.baudrate))
                    return malformed(program, QStringLiteral("argument -b/--baudrate: invalid int "
                                                             "value: '%1'")
                                                  .arg(value));
                // A negative number parses as an integer, so it gets past the check above and
                // needs this one, with its own message.
                if (opt.baudrate <= 0)
                    return malformed(program, QStringLiteral("argument -b/--baudrate: the rate "
                                                             "must be a positive number of baud: "
                                                             "'%1'")
                                                  .arg(value));
                break;
            case 'l':
                opt.bootloader = value;
                break;
            case 'k':
                opt.key = value;
                break;
            case 't':
                opt.terminal = true;
                break;
            case 'n':
                opt.noansi = true;
                break;
            case 's':
                opt.sram = true;
                break;
            case 'B':
                // The accepted names come from boards_choices(), but the list in the help is plain
                // text in kOptions, so a change of boards has to be made in both places.
                if (!boards_choices().contains(value))
                    return malformed(program,
                                     QStringLiteral("argument -B/--Board: invalid choice: '%1' "
                                                    "(choose from %2)")
                                         .arg(value, boards_choices().join(QStringLiteral(", "))));
                opt.Board = value;
                break;
            case 'S':
                // Any text that is not empty turns this on, "0" included; an empty value, as in
                // --Slow=, turns it off.
                opt.Slow = !value.isEmpty();
                break;
            case ':': {
                // For a missing value optopt holds the option's id, a character or a long-only
                // number, so one lookup serves both kinds.
                const OptionDef* def = definitionOf(optopt);
                return malformed(program, QStringLiteral("argument %1: expected one argument")
                                              .arg(def ? optionLabel(*def) : current));
            }
            default: {
                // Ids from kLongOnlyBase up are long-only options, handled by name; '?' lies below
                // that and falls through to the messages for arguments getopt could not accept.
                if (const OptionDef* def = c >= kLongOnlyBase ? definitionOf(c) : nullptr) {
                    const QString name = QLatin1String(def->longName);
                    if (name == QLatin1String("verbose")) {
                        opt.verbose = true;
                        break;
                    }
                    const QString problem =
                        takeToolOption(name, value, argc, argv.data(), opt, toolsGiven);
                    if (!problem.isEmpty())
                        return malformed(program,
                                         QStringLiteral("argument --%1: %2").arg(name, problem));
                    break;
                }
                if (current.startsWith(QLatin1String("--"))) {
                    const QString name = current.mid(2).section(QLatin1Char('='), 0, 0);
                    // getopt reports an ambiguous abbreviation without its matches, so they are
                    // worked out again here: --ver could be --version, --verbose or --verify.
                    const QStringList hits = longCandidates(name);
                    if (hits.size() > 1) {
                        QStringList shown;
                        for (const QString& h : hits) shown << QStringLiteral("--") + h;
                        return malformed(program,
                                         QStringLiteral("ambiguous option: --%1 could match %2")
                                             .arg(name, shown.join(QStringLiteral(", "))));
                    }
                    if (hits.size() == 1)  // a value given to a switch
                        return malformed(program, QStringLiteral("argument --%1: ignored explicit "
                                                                 "argument")
                                                      .arg(hits[0]));
                    return malformed(program,
                                     QStringLiteral("unrecognized arguments: %1").arg(current));
                }
                return malformed(
                    program,
                    QStringLiteral("unrecognized arguments: -%1").arg(QLatin1Char(char(optopt))));
            }
        }
    }

    QStringList positionals;
    // getopt_long normally moves arguments that are not options to the end of argv, so the
    // firmware path may stand before, between or after the options.
    for (int i = optind; i < argc; ++i) positionals << QString::fromUtf8(argv[i]);
    // A place in the flash given to a job that does not take one would be ignored without a
    // word; a write, above all, always starts where its image or package says.
    if (opt.tools.size && !opt.tools.reads())
        return malformed(program, QStringLiteral("argument --size: only with --read"));
    if (opt.tools.addressGiven && !opt.tools.reads() && !opt.tools.verifies())
        return malformed(program,
                         QStringLiteral("argument --address: only with --read or --verify"));
    // These jobs need no firmware path, so they leave here before the check that demands one.
    if (!toolsGiven.isEmpty()) {
        const QString problem = checkToolCombination(toolsGiven, opt, positionals);
        if (!problem.isEmpty()) return malformed(program, problem);
        result.runJob = true;
        return result;
    }
    if (positionals.isEmpty())
        return malformed(program, QStringLiteral("the following arguments are required: firmware"));
    // The first path is the firmware; the message names only the ones after it.
    if (positionals.size() > 1)
        return malformed(program, QStringLiteral("unrecognized arguments: %1")
                                      .arg(positionals.mid(1).join(QLatin1Char(' '))));
    // The same rule as in checkToolCombination, repeated because a plain write does not pass
    // through there.
    if ((!opt.tools.morePorts.isEmpty() || opt.port == QLatin1String("all")) && opt.terminal)
        return malformed(program,
                         QStringLiteral("argument -t/--terminal: not allowed with several ports"));
    opt.firmware = positionals[0];
    result.runJob = true;
    return result;
}
