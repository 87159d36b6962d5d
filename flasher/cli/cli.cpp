#include "flasher/cli/cli.h"

#include "flasher/job/boards.h"

#include <QByteArray>
#include <QFileInfo>

#include <getopt.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

struct OptionDef {
    char shortName;  // 0: long form only
    const char* longName;
    bool takesValue;
    const char* metavar;
    const char* help;
};

// In help order; getopt_long sees them in the same order.
const OptionDef kOptions[] = {
    {'h', "help", false, nullptr, "show this help message and exit"},
    {'p', "port", true, "PORT", "COM Port"},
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
};

constexpr int kVerboseId = 1000;

QString optionLabel(const OptionDef& o) {
    QString label;
    if (o.shortName) label = QStringLiteral("-%1/").arg(QLatin1Char(o.shortName));
    return label + QStringLiteral("--") + QLatin1String(o.longName);
}

const OptionDef* definitionOf(int id) {
    for (const OptionDef& o : kOptions)
        if ((o.shortName ? o.shortName : kVerboseId) == id) return &o;
    return nullptr;
}

QString usageLine(const QString& program) {
    QString line = QStringLiteral("usage: ") + program;
    for (const OptionDef& o : kOptions) {
        QString item = o.shortName ? QStringLiteral("-%1").arg(QLatin1Char(o.shortName))
                                   : QStringLiteral("--") + QLatin1String(o.longName);
        if (o.takesValue) item += QLatin1Char(' ') + QLatin1String(o.metavar);
        line += QStringLiteral(" [") + item + QLatin1Char(']');
    }
    return line + QStringLiteral(" firmware\n");
}

// The long options that `text` (without its leading dashes and any "=value") abbreviates.
QStringList longCandidates(const QString& text) {
    QStringList hits;
    for (const OptionDef& o : kOptions) {
        const QString name = QLatin1String(o.longName);
        if (name == text) return {name};
        if (name.startsWith(text)) hits << name;
    }
    return hits;
}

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
    return ok && (type == 0 || type == 1);
}

// getopt keeps its state in globals, so parses must not overlap.
std::mutex g_getoptMutex;

}  // namespace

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
        if (line.size() < 24)
            line = line.leftJustified(24);
        else
            line += QStringLiteral("\n") + QString(24, QLatin1Char(' '));
        help += line + QLatin1String(o.help) + '\n';
    }
    return help;
}

CommandLine parse_command_line(const QStringList& arguments) {
    const QString program =
        arguments.isEmpty() ? QStringLiteral("burnlet") : QFileInfo(arguments[0]).fileName();

    // getopt_long works on C strings; keep them alive for the whole parse.
    std::vector<QByteArray> storage;
    storage.reserve(arguments.size() + 1);
    if (arguments.isEmpty()) storage.push_back(program.toLocal8Bit());
    for (const QString& a : arguments) storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& s : storage) argv.push_back(s.data());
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
        longOpts.push_back({o.longName, o.takesValue ? required_argument : no_argument, nullptr,
                            o.shortName ? o.shortName : kVerboseId});
    }
    longOpts.push_back({nullptr, 0, nullptr, 0});

    std::lock_guard<std::mutex> lock(g_getoptMutex);
    optind = 0;  // glibc: 0 also resets the scanner's internal state
    opterr = 0;

    CommandLine result;
    JobArgs& opt = result.options;
    for (;;) {
        const int c =
            getopt_long(argc, argv.data(), shortOpts.constData(), longOpts.data(), nullptr);
        if (c == -1) break;
        const QString value = optarg ? QString::fromLocal8Bit(optarg) : QString();
        // The argument getopt just looked at: where an unknown or ambiguous option is named.
        const QString current =
            QString::fromLocal8Bit(argv[std::clamp(optind - 1, 1, std::max(1, argc - 1))]);
        switch (c) {
            case 'h':
                result.stdOut = command_line_help(program);
                return result;
            case 'v':
                result.stdOut = BURNLET_VERSION + '\n';
                return result;
            case 'p':
                opt.port = value;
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
            case kVerboseId:
                opt.verbose = true;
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
                if (!boards_choices().contains(value))
                    return malformed(program,
                                     QStringLiteral("argument -B/--Board: invalid choice: '%1' "
                                                    "(choose from %2)")
                                         .arg(value, boards_choices().join(QStringLiteral(", "))));
                opt.Board = value;
                break;
            case 'S':
                opt.Slow = !value.isEmpty();
                break;
            case ':': {
                const OptionDef* def = definitionOf(optopt);
                return malformed(program, QStringLiteral("argument %1: expected one argument")
                                              .arg(def ? optionLabel(*def) : current));
            }
            default: {
                if (current.startsWith(QLatin1String("--"))) {
                    const QString name = current.mid(2).section(QLatin1Char('='), 0, 0);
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
    for (int i = optind; i < argc; ++i) positionals << QString::fromLocal8Bit(argv[i]);
    if (positionals.isEmpty())
        return malformed(program, QStringLiteral("the following arguments are required: firmware"));
    if (positionals.size() > 1)
        return malformed(program, QStringLiteral("unrecognized arguments: %1")
                                      .arg(positionals.mid(1).join(QLatin1Char(' '))));
    opt.firmware = positionals[0];
    result.runJob = true;
    return result;
}
