#pragma once

#include "devlink/frame.h"
#include "devlink/jpegdecoder.h"
#include "devlink/linkerror.h"
#include "serial/clock.h"
#include "serial/serialport.h"
#include "serial/systemports.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// The host's end of the debug link to a ZorviCam board running MaixPy.
//
// `start` resets the board through the modem lines, waits for its start-up text, breaks into
// the REPL and switches it into IDE mode at 1,500,000 baud; from then on every operation is one
// or two blocking exchanges of the firmware's binary debug protocol: a 6-byte header (0x30,
// opcode, 32-bit little-endian length), optional argument or payload bytes, and for opcodes
// 0x80 and up exactly `length` reply bytes. Nothing is resent and nothing resynchronises: a late
// reply is read as the beginning of the next one until the next start.
//
// A plain synchronous class: callers keep exchanges from interleaving by calling it from one
// thread at a time.
class ZorviStreamer {
  public:
    // Opcodes of the debug protocol.
    static constexpr quint8 USBDBG_CMD = 0x30;
    static constexpr quint8 USBDBG_FW_VERSION = 0x80;
    static constexpr quint8 USBDBG_FRAME_SIZE = 0x81;
    static constexpr quint8 USBDBG_FRAME_DUMP = 0x82;
    static constexpr quint8 USBDBG_ARCH_STR = 0x83;
    static constexpr quint8 USBDBG_SCRIPT_EXEC = 0x05;
    static constexpr quint8 USBDBG_SCRIPT_STOP = 0x06;
    static constexpr quint8 USBDBG_SCRIPT_SAVE = 0x07;
    static constexpr quint8 USBDBG_SCRIPT_SAVE_STATUS = 0x88;
    static constexpr quint8 USBDBG_SCRIPT_RUNNING = 0x87;
    static constexpr quint8 USBDBG_TEMPLATE_SAVE = 0x08;
    static constexpr quint8 USBDBG_DESCRIPTOR_SAVE = 0x09;
    static constexpr quint8 USBDBG_ATTR_READ = 0x8A;
    static constexpr quint8 USBDBG_ATTR_WRITE = 0x0B;
    static constexpr quint8 USBDBG_SYS_RESET = 0x0C;
    static constexpr quint8 USBDBG_FB_ENABLE = 0x0D;
    static constexpr quint8 USBDBG_QUERY_STATUS = 0x8D;
    static constexpr quint8 USBDBG_TX_BUF_LEN = 0x8E;
    static constexpr quint8 USBDBG_TX_BUF = 0x8F;
    static constexpr quint32 FB_HDR_SIZE = 12;

    // Bootloader words, sent without the command header.
    static constexpr quint32 BOOTLDR_START = 0xABCD0001;
    static constexpr quint32 BOOTLDR_RESET = 0xABCD0002;
    static constexpr quint32 BOOTLDR_ERASE = 0xABCD0004;
    static constexpr quint32 BOOTLDR_WRITE = 0xABCD0008;

    // Camera attribute numbers for get_attr / set_attr.
    static constexpr qint16 ATTR_CONTRAST = 0;
    static constexpr qint16 ATTR_BRIGHTNESS = 1;
    static constexpr qint16 ATTR_SATURATION = 2;
    static constexpr qint16 ATTR_GAINCEILING = 3;

    static constexpr qint32 init_baudrate = 115200;
    static constexpr qint32 comm_baudrate = 1500000;
    static constexpr double timeout = 3.0;  // the port's read timeout, seconds
    // Typed into the REPL to move its port into IDE mode at comm_baudrate.
    static const QByteArray mode_code;
    // The firmware's last start-up line and the REPL prompt.
    static const QByteArray welcome_line;
    static const QByteArray prompt;
    // Longest a text wait keeps reading while bytes keep coming, seconds: a board that never
    // falls quiet must not hold the link for ever.
    static constexpr double read_until_bound = 30.0;
    // Largest piece a single port read asks for, so that a length announced by the board never
    // reserves memory before the bytes are there.
    static constexpr qint64 read_chunk = 64 * 1024;

    struct Version {
        quint32 major = 0, minor = 0, patch = 0;
        bool operator==(const Version&) const = default;
    };
    struct FrameSize {
        quint32 width = 0, height = 0, pixel_size = 0;
        bool operator==(const FrameSize&) const = default;
    };

    // Touches no port.
    explicit ZorviStreamer(PortFactory& ports = SystemPorts::instance(),
                           Clock& clock = SteadyClock::instance());
    ~ZorviStreamer();

    QString port;                        // port name given to the last start
    std::unique_ptr<SerialPort> serial;  // the link's port, from start to stop
    bool connected = false;              // true only after a start that ran to its end
    bool open_denied = false;  // the last start could not open the port for lack of permission
    std::optional<Version> firmware;  // what the board answered to the last start's version query
    std::optional<Frame> frame;       // the current frame; survives stop and start

    // --- connection ---
    // Resets the board, waits for its welcome line and prompt, switches to IDE mode and
    // prepares the frame buffer; `connected` tells the outcome. Raises on port failures after
    // the open and on a short status or version reply.
    void start(const QString& port);
    // Resets the board when connected and closes the port; never throws.
    void stop();
    // Reads `min_num_bytes` (or what comes within the read timeout), then keeps reading until
    // the bytes end with `ending` at a quiet moment, the line stays quiet for `quiet_limit`
    // seconds, or read_until_bound has passed. Returns everything received.
    QByteArray read_until(qint64 min_num_bytes, const QByteArray& ending, double quiet_limit = 10);
    // True when read_until with the default quiet limit received bytes ending with `message`.
    bool waitReady(qint64 min_num_bytes, const QByteArray& message = prompt);

    // --- command set ---
    // (major, minor, patch) of the firmware.
    Version fw_version();
    // (width, height, pixel-size word) of the current frame buffer.
    FrameSize fb_size();
    // The architecture string: the reply's bytes before the first zero byte.
    QByteArray arch_str();
    // Sends `text` (UTF-8) to be run on the board; no reply is read.
    void exec_script(const QString& text);
    // Stops the running script.
    void stop_script();
    // The board's script-running word.
    quint32 script_running();
    // Asks the board to save a template; arguments must fit unsigned 32-bit fields.
    void save_template(qint64 x, qint64 y, qint64 w, qint64 h, const QByteArray& path);
    // Asks the board to save a descriptor; arguments must fit unsigned 16-bit fields.
    void save_descriptor(qint64 x, qint64 y, qint64 w, qint64 h, const QByteArray& path);
    // The board's file-save status word.
    quint32 save_file_status();
    // Writes a camera attribute; both arguments must fit signed 16-bit fields.
    void set_attr(qint64 attr, qint64 value);
    // Reads a camera attribute: one byte, or empty when none came within the read timeout.
    QByteArray get_attr(qint64 attr);
    // Resets the board; no reply.
    void reset_board();
    // Switches the board's frame buffer on (1) or off (0); must fit unsigned 16 bits.
    void enable_fb(qint64 enable);
    // The board's status word.
    quint32 query_status();
    // Number of bytes in the board's transmit buffer.
    quint32 tx_buf_len();
    // Up to `count` bytes of the transmit buffer (fewer when the read timeout ran out).
    QByteArray tx_buf(qint64 count);
    // The transmit buffer's contents; nothing when not connected or when it is empty.
    std::optional<QByteArray> tx_dump();
    // True when the bootloader answers its start word with the same word.
    bool bootloader_start();
    void bootloader_reset();
    // Erases one flash sector; the number must fit 32 bits unsigned.
    void flash_erase(qint64 sector);
    // Sends data to the bootloader's flash write, with no length field.
    void flash_write(const QByteArray& data);

    // --- frames ---
    // Asks for the current frame buffer, decodes it and stores it as `frame`. Nothing when not
    // connected, when the board has no frame, or when the frame could not be decoded (logged).
    std::optional<DumpResult> fb_dump();
    // The current frame as width * height * 4 RGBA bytes (a new copy); throws LinkError before
    // the first frame.
    QByteArray get_frame();
    // The current frame as the binary frame message, 0xAB 0xCD then the RGBA bytes, without
    // copying the pixels; throws LinkError before the first frame.
    QByteArray frame_message() const;

    // --- files ---
    // Stores `file_data` on the board under `filename`; no reply is read.
    void write_buf_file(const QString& filename, const QByteArray& file_data);
    // Stores the host file at `path` on the board under its base name.
    void write_file(const QString& path);

  private:
    SerialPort& openPort();
    void send(quint8 opcode, quint32 length, const QByteArray& args = {},
              const QByteArray& payload = {});
    QByteArray readReply(qint64 count);
    QList<quint32> readWords(qint64 count, const char* what);
    bool startSequence();
    std::optional<Frame> decodeFrame(const FrameSize& size, const QByteArray& bytes);
    QByteArray takeBuffer(qint64 size);

    PortFactory& ports_;
    Clock& clock_;
    JpegDecoder jpeg_;
    QByteArray spare_;  // a former frame's buffer, reused when nobody else holds it
};
