// The command line's options beyond writing, and the ports "-p all" takes.

#include "flasher/cli/cli.h"
#include "flasher/job/multiboard.h"

#include <gtest/gtest.h>

namespace {

// Feeds argument lists to the command line parser and inspects the result it returns: whether a
// job may run, the exit status, the texts for both output streams and the options filled in. No
// job is started, so neither a board nor a simulator is needed. The helper puts the program name
// in front, as a real argument list has it. The last test hands a made-up port list to the
// function behind "-p all", so its choice does not depend on the adapters plugged into the
// machine.
CommandLine parse(const QStringList& args) {
    return parse_command_line(QStringList{"burnlet"} + args);
}

// Each text is given to both options, so they must read numbers alike. A suffix multiplies by 1024
// or 1024 * 1024 and also works after hex digits: "0x10k" is 16 * 1024 = 16384. Letter case and
// surrounding blanks do not matter. 4095M is the largest whole number of megabytes that fits 32
// bits; 4096M would be 2 to the power of 32, and the next test expects it to be refused.
TEST(ToolOptions, AddressesAndSizesTakeHexAndSuffixes) {
    struct Case {
        const char* text;
        quint32 value;
    } cases[] = {{"1", 1},           {"4096", 4096},        {"0x1000", 0x1000},
                 {"64K", 65536},     {"16M", 16u << 20},    {"0x10k", 16 * 1024},
                 {" 2m ", 2u << 20}, {"4095M", 4095u << 20}};
    for (const Case& c : cases) {
        const CommandLine line =
            parse({"--read", "out.bin", "--size", c.text, "--address", c.text});
        // Stops at the first text that is refused, since the options of a failed parse say nothing
        // about the number.
        ASSERT_TRUE(line.runJob) << c.text << ": " << line.stdErr.toStdString();
        EXPECT_EQ(line.options.tools.size.value_or(1), c.value) << c.text;
        EXPECT_EQ(line.options.tools.address, c.value) << c.text;
        EXPECT_EQ(line.options.tools.read, "out.bin");
    }
}

// Every case must be turned down by the parser alone. Region bounds are checked separately: 0x800
// is half a 4 KiB sector as a size, and 0x1800 is one and a half as an address. An option such as
// -n does not count as the missing second value. With --erase the key is refused for being there
// at all, before its length of one byte matters, and "-p all" counts as several ports even though
// it is given once.
TEST(ToolOptions, MalformedUsesEndWithStatusTwoAndTheReason) {
    struct Case {
        QStringList args;
        const char* reason;
    } cases[] = {
        {{"--read", "a", "--size", "12Q"}, "argument --size: invalid address or size: '12Q'"},
        {{"--read", "a", "--size", "4096M"}, "argument --size: invalid address or size: '4096M'"},
        {{"--erase-region", "0x1000", "0x800"},
         "argument --erase-region: address and size must be multiples of 4 KiB (0x1000): 0x1000 "
         "0x800"},
        {{"--erase-region", "0x1800", "0x1000"},
         "argument --erase-region: address and size must be multiples of 4 KiB (0x1000): 0x1800 "
         "0x1000"},
        {{"--erase-region", "0x1000"}, "argument --erase-region: expected 2 arguments"},
        // A key has nothing to encrypt but the image a verify compares with.
        {{"--read", "a", "-k", "00112233445566778899aabbccddeeff"},
         "argument -k/--key: not allowed with argument --read"},
        {{"--erase", "-k", "00"}, "argument -k/--key: not allowed with argument --erase"},
        // Sizes that ask for nothing.
        {{"--read", "a", "--size", "0"}, "argument --size: a read of 0 bytes reads nothing: '0'"},
        {{"--erase-region", "0", "0"},
         "argument --erase-region: a region of 0 bytes erases nothing: 0 0"},
        {{"--erase-region", "0x1000", "-n"}, "argument --erase-region: expected 2 arguments"},
        {{"--read", "a", "--erase"}, "argument --erase: not allowed with argument --read"},
        {{"--info", "-s"}, "argument --info: not allowed with argument -s/--sram"},
        {{"--info", "fw.bin"}, "unrecognized arguments: fw.bin"},
        {{"-p", "a", "-p", "b", "--read", "x"},
         "argument --read: reads one board at a time; give one -p"},
        {{"-p", "all", "-t", "fw.bin"}, "argument -t/--terminal: not allowed with several ports"},
        {{}, "the following arguments are required: firmware"},
        // A place in the flash that the job would not use.
        {{"--address", "0x10000", "fw.bin"}, "argument --address: only with --read or --verify"},
        {{"--erase", "--address", "0x10000"}, "argument --address: only with --read or --verify"},
        {{"--info", "--size", "1M"}, "argument --size: only with --read"},
        {{"--verify", "fw.bin", "--size", "1M"}, "argument --size: only with --read"},
    };
    for (const Case& c : cases) {
        const CommandLine line = parse(c.args);
        EXPECT_FALSE(line.runJob) << c.reason;
        EXPECT_EQ(line.status, 2) << c.reason;
        // Only the end of the error text is compared, so other text may come before the reason but
        // nothing after it.
        EXPECT_TRUE(line.stdErr.endsWith(QStringLiteral("burnlet: error: ") + c.reason + "\n"))
            << line.stdErr.toStdString();
    }
}

// The first -p stays the main port and later ones are collected in the order given, even with
// another option between them. "all" is kept as a plain word here; the parser does not expand it
// into ports.
TEST(ToolOptions, RegionAndPortsAreTakenAsGiven) {
    const CommandLine line = parse({"-p", "/dev/ttyUSB0", "--erase-region", "0x10000", "8K", "-p",
                                    "/dev/ttyUSB3", "-p", "all"});
    ASSERT_TRUE(line.runJob) << line.stdErr.toStdString();
    EXPECT_TRUE(line.options.tools.eraseRegion);
    EXPECT_EQ(line.options.tools.regionAddress, 0x10000u);
    EXPECT_EQ(line.options.tools.regionSize, 8192u);
    EXPECT_EQ(line.options.port, "/dev/ttyUSB0");
    EXPECT_EQ(line.options.tools.morePorts, (QStringList{"/dev/ttyUSB3", "all"}));
    // A write job with one port is unchanged: the firmware is required, -p names the port.
    const CommandLine plain = parse({"-p", "COM5", "fw.bin"});
    EXPECT_EQ(plain.options.port, "COM5");
    EXPECT_TRUE(plain.options.tools.morePorts.isEmpty());
    // A plain write must not look like one of the other jobs.
    EXPECT_FALSE(plain.options.tools.any());
}

TEST(ToolOptions, HelpListsTheNewOptionsAfterTheSpecifiedOnes) {
    const QString help = parse({"-h"}).stdOut;
    const int slow = help.indexOf("-S SLOW, --Slow SLOW  Slow download mode\n");
    // The position serves as the mark for the checks below. Were it -1, an added line standing
    // anywhere in the help would pass as coming after it.
    ASSERT_GE(slow, 0);
    const QStringList added = {
        "  --read FILE           Read the flash into FILE (a .kfpkg FILE writes it back)\n",
        "  --address ADDRESS     Flash address for --read and for an image given to --verify "
        "(default 0)\n",
        "  --erase               Erase the whole flash chip\n",
        "  --erase-region ADDRESS SIZE\n                        Erase SIZE bytes from ADDRESS, "
        "both multiples of 4 KiB\n",
        "  --info                Show the board's flash, stub and line facts\n"};
    // A line missing from the help gives -1, which is below the mark, so this one comparison
    // checks both presence and order.
    for (const QString& line : added) EXPECT_GT(help.indexOf(line), slow) << line.toStdString();
    // The usage line lists every option, the new ones too, and the firmware as optional: the
    // jobs beyond writing take none.
    const QString usage = help.section('\n', 0, 0);
    for (const char* item : {"[-p PORT]", "[--read FILE]", "[--erase-region ADDRESS SIZE]",
                             "[--verify FILE]", "[--info] [firmware]"})
        EXPECT_TRUE(usage.contains(item)) << item;
}

// The vendor number is given both as a number and as four hex digits in the id text, padded with
// zeros: 0x0403 becomes "USB VID:PID=0403:0001".
PortInfo usbPort(const QString& device, quint16 vid) {
    return PortInfo{
        device, {}, QStringLiteral("USB VID:PID=%1:0001").arg(vid, 4, 16, QChar('0')), vid, 1};
}

// The list is out of order on purpose. Names must sort by their number, so ttyUSB2 comes before
// ttyUSB10, which a plain text comparison would put first. The built-in port carries a known
// vendor number only in its description and must be left out.
TEST(AllBoards, TakesEveryPortOfAKnownAdapterInNameOrder) {
    const QList<PortInfo> ports = {
        usbPort("/dev/ttyUSB10", 0x1A86),                      // CH340
        usbPort("/dev/ttyUSB2", 0x0403),                       // FTDI
        usbPort("/dev/ttyACM0", 0x2E8A),                       // not a board adapter
        PortInfo{"/dev/ttyS0", "built-in 1A86", "n/a", 0, 0},  // the id text only in a name
        usbPort("/dev/ttyUSB3", 0x10C4),                       // CP210x
    };
    EXPECT_EQ(all_board_ports(ports),
              (QStringList{"/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyUSB10"}));
    // With no known adapter present the answer is an empty list, not a fallback to whatever ports
    // there are.
    EXPECT_TRUE(all_board_ports({usbPort("/dev/ttyACM0", 0x2E8A)}).isEmpty());
}

}  // namespace
