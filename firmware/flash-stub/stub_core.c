#include "stub_core.h"

#include "stub_string.h"

#include "crc32.h"
#include "sha256.h"
#include "stub_ext.h"
#include "stub_flash.h"
#include "stub_io.h"
#include "stub_proto.h"

/* Decoder state. Every END closes what has been collected since the previous END; an empty
 * collection (the END that closes one frame followed by the END that opens the next) is
 * nothing. Bytes before the very first END are line noise from before the host spoke. */
static struct {
    uint8_t buffer[STUB_RX_CAPACITY];
    uint32_t length;
    uint8_t synced;     /* an END has been seen */
    uint8_t escaped;    /* the previous byte was ESC */
    uint8_t bad_escape; /* ESC followed by something other than ESC_END or ESC_ESC */
    uint8_t overflow;   /* more bytes than the buffer holds */
} rx;

static struct {
    uint8_t ready; /* a flash answered its JEDEC id at the last init */
    uint32_t size; /* bytes reachable with 3-byte addresses */
} flash;

/* The line rate and its way back. A rate change is on trial until a valid request other than
 * a line check arrives at the new rate; a trial that sees none for STUB_RATE_FALLBACK_US ends
 * with the line back at the confirmed rate. */
#define STUB_START_RATE 115200u
static struct {
    uint32_t current;        /* the rate the line runs at */
    uint32_t confirmed;      /* the last rate a valid request arrived at */
    uint8_t on_trial;        /* the line runs at an unconfirmed rate */
    uint32_t since;          /* stub_io_micros() when the trial began or last heard a check */
    uint32_t framing_errors; /* frames dropped since the last change */
    uint32_t overruns_at;    /* stub_io_overruns() at the last change */
    uint32_t last_valid;     /* stub_io_micros() at the last valid request */
    uint32_t damaged_run;    /* frames dropped since then */
} line;

static uint8_t sector_buffer[STUB_SECTOR_SIZE];
static uint8_t verify_buffer[STUB_PAGE_SIZE];

/* Largest flash that 3-byte addressing reaches. */
#define STUB_MAX_FLASH_SIZE (16u * 1024u * 1024u)

uint32_t stub_read_le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* What the sender does instead of waiting while the transmit FIFO is full, for the reply
 * being sent; 0 when there is nothing to do. */
static int (*send_work)(void);

static void put_byte(uint8_t byte) {
    while (send_work && stub_io_tx_full() && send_work()) {
    }
    stub_io_put_byte(byte);
}

static void put_slip(uint8_t byte) {
    if (byte == SLIP_END) {
        put_byte(SLIP_ESC);
        put_byte(SLIP_ESC_END);
    } else if (byte == SLIP_ESC) {
        put_byte(SLIP_ESC);
        put_byte(SLIP_ESC_ESC);
    } else {
        put_byte(byte);
    }
}

void stub_reply_parts_working(uint8_t op, uint8_t reason, const uint8_t* first,
                              uint32_t first_length, const uint8_t* second, uint32_t second_length,
                              int (*work)(void)) {
    send_work = work;
    put_byte(SLIP_END);
    put_slip(op);
    put_slip(reason);
    for (uint32_t i = 0; i < first_length; ++i) put_slip(first[i]);
    for (uint32_t i = 0; i < second_length; ++i) put_slip(second[i]);
    put_byte(SLIP_END);
    send_work = 0;
    stub_io_flush();
}

void stub_reply_parts(uint8_t op, uint8_t reason, const uint8_t* first, uint32_t first_length,
                      const uint8_t* second, uint32_t second_length) {
    stub_reply_parts_working(op, reason, first, first_length, second, second_length, 0);
}

void stub_reply_data(uint8_t op, uint8_t reason, const uint8_t* data, uint32_t length) {
    stub_reply_parts(op, reason, data, length, 0, 0);
}

static void reply(uint8_t op, uint8_t reason) {
    stub_reply_data(op, reason, 0, 0);
}

void stub_send_text(uint8_t reason, const char* text) {
    stub_reply_data(ISP_DEBUG_INFO, reason, (const uint8_t*)text, (uint32_t)strlen(text));
}

void stub_reset(void) {
    rx.length = 0;
    rx.synced = rx.escaped = rx.bad_escape = rx.overflow = 0;
    line.current = line.confirmed = STUB_START_RATE;
    line.on_trial = 0;
    line.framing_errors = 0;
    line.overruns_at = stub_io_overruns();
    line.last_valid = stub_io_micros();
    line.damaged_run = 0;
    flash.ready = 0;
    flash.size = 0;
    stub_ext_reset();
}

int stub_flash_ready(void) {
    return flash.ready;
}

uint32_t stub_flash_size(void) {
    return flash.size;
}

int stub_all_erased(const uint8_t* data, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (data[i] != 0xFF) return 0;
    return 1;
}

/* Programs a range that has just been erased, one page (or part of one) at a time; pages that
 * would stay all 0xFF are skipped, as erased flash already reads so. */
static int program_range(uint32_t address, const uint8_t* data, uint32_t length) {
    while (length > 0) {
        uint32_t room = STUB_PAGE_SIZE - (address % STUB_PAGE_SIZE);
        uint32_t piece = length < room ? length : room;
        if (!stub_all_erased(data, piece) && stub_flash_program_page(address, data, piece) != 0)
            return -1;
        address += piece;
        data += piece;
        length -= piece;
    }
    return 0;
}

int stub_write_flash(uint32_t address, const uint8_t* data, uint32_t length) {
    return stub_write_flash_hashed(address, data, length, 0);
}

int stub_write_flash_hashed(uint32_t address, const uint8_t* data, uint32_t length,
                            struct sha256_state* readback) {
    const uint32_t end = address + length;
    uint32_t pos = address;
    while (pos < end) {
        const uint8_t* src = data + (pos - address);
        if (pos % STUB_BLOCK_SIZE == 0 && end - pos >= STUB_BLOCK_SIZE) {
            if (stub_flash_erase_64k(pos) != 0 || program_range(pos, src, STUB_BLOCK_SIZE) != 0)
                return -1;
            pos += STUB_BLOCK_SIZE;
            continue;
        }
        const uint32_t sector = pos - pos % STUB_SECTOR_SIZE;
        const uint32_t sector_end = sector + STUB_SECTOR_SIZE;
        const uint32_t piece_end = end < sector_end ? end : sector_end;
        if (pos == sector && piece_end == sector_end) {
            if (stub_flash_erase_4k(sector) != 0 ||
                program_range(sector, src, STUB_SECTOR_SIZE) != 0)
                return -1;
        } else {
            /* The range covers only part of this sector: an erase would also wipe the
             * neighbouring bytes, so they are read first and written back with the data. */
            if (stub_flash_read(sector, sector_buffer, STUB_SECTOR_SIZE) != 0) return -1;
            memcpy(sector_buffer + (pos - sector), src, piece_end - pos);
            if (stub_flash_erase_4k(sector) != 0 ||
                program_range(sector, sector_buffer, STUB_SECTOR_SIZE) != 0)
                return -1;
        }
        pos = piece_end;
    }
    for (pos = address; pos < end;) {
        uint32_t piece = end - pos < STUB_PAGE_SIZE ? end - pos : STUB_PAGE_SIZE;
        if (stub_flash_read(pos, verify_buffer, piece) != 0) return -1;
        if (readback) stub_sha256_update(readback, verify_buffer, piece);
        if (memcmp(verify_buffer, data + (pos - address), piece) != 0) return 0;
        pos += piece;
    }
    return 1;
}

/* Sets up the controller of `chip_type` and reads the flash's id into `id`; returns 1 when a
 * flash answered. A missing chip leaves the data line floating high or pulled low. */
static int probe_flash(uint32_t chip_type, uint8_t id[3]) {
    if (stub_flash_init(chip_type) != 0 || stub_flash_read_id(id) != 0) return 0;
    return !((id[0] == 0x00 && id[1] == 0x00 && id[2] == 0x00) ||
             (id[0] == 0xFF && id[1] == 0xFF && id[2] == 0xFF));
}

/* Answers with the op, the reason and, on success, what was found: the three JEDEC id bytes,
 * the controller in use (0: SPI3, 1: SPI0) and the flash's quad-enable bit (0 or 1; 0xFF when
 * it could not be read). Hosts read only the first two bytes of this reply unless they know
 * the stub. */
static void handle_flash_init(uint8_t op, const uint8_t* payload, uint32_t length) {
    if (length != sizeof(struct stub_flash_init)) {
        reply(op, ISP_RET_BAD_DATA_LEN);
        return;
    }
    flash.ready = 0;
    const uint32_t type = stub_read_le32(payload);
    if (type > 1) {
        reply(op, ISP_RET_BAD_INITIALIZATION);
        return;
    }
    uint8_t found[5];
    uint32_t controller = type;
    int present = probe_flash(controller, found);
    /* The chip boots only from the flash on SPI3. Type 1 asks for a flash on SPI0; a board
     * that has none there is written where it boots from. */
    if (!present && type == 1) {
        controller = 0;
        present = probe_flash(controller, found);
    }
    if (!present) {
        reply(op, ISP_RET_BAD_INITIALIZATION);
        return;
    }
    /* W25Q and GD25Q chips give the capacity as a power of two in the third id byte. */
    flash.size = found[2] >= 0x10 && found[2] < 0x18 ? 1u << found[2] : STUB_MAX_FLASH_SIZE;
    flash.ready = 1;
    found[3] = (uint8_t)controller;
    const int quad = stub_flash_quad_enabled();
    found[4] = quad < 0 ? 0xFFu : (uint8_t)quad;
    stub_reply_data(op, ISP_RET_OK, found, sizeof found);
}

static uint8_t handle_flash_write(const uint8_t* payload, uint32_t length) {
    if (length < sizeof(struct stub_flash_write)) return ISP_RET_BAD_DATA_LEN;
    const uint32_t address = stub_read_le32(payload);
    const uint32_t count = stub_read_le32(payload + 4);
    if (count > STUB_MAX_WRITE || length - sizeof(struct stub_flash_write) != count)
        return ISP_RET_BAD_DATA_LEN;
    if (!flash.ready) return ISP_RET_BAD_INITIALIZATION;
    if (address > flash.size || count > flash.size - address) return ISP_RET_BAD_DATA_LEN;
    switch (stub_write_flash(address, payload + sizeof(struct stub_flash_write), count)) {
        case 1:
            return ISP_RET_OK;
        case 0:
            return ISP_RET_DEFAULT;
        default:
            return ISP_RET_BAD_INITIALIZATION; /* the flash stopped answering */
    }
}

/* Sets *switched when the line now runs at the new rate: the host reads no reply then.
 * Otherwise returns the reason to answer with, at the old rate. */
static uint8_t handle_rate_set(const uint8_t* payload, uint32_t length, int* switched) {
    *switched = 0;
    if (length != sizeof(struct stub_rate_set) || stub_read_le32(payload + 4) != 4)
        return ISP_RET_BAD_DATA_LEN;
    /* Whatever is still in the transmit FIFO must leave at the old rate. */
    stub_io_flush();
    if (stub_io_set_rate(stub_read_le32(payload + 8)) != 0) return ISP_RET_INVALID_COMMAND;
    *switched = 1;
    line.current = stub_read_le32(payload + 8);
    /* The way back leads to the confirmed rate: the one this request arrived at, or, when that
     * rate was itself on trial, the one confirmed before it. */
    line.on_trial = 1;
    line.since = stub_io_micros();
    line.framing_errors = 0;
    line.overruns_at = stub_io_overruns();
    return ISP_RET_OK;
}

void stub_idle(void) {
    const uint32_t now = stub_io_micros();
    if (line.on_trial) {
        if (now - line.since < STUB_RATE_FALLBACK_US) return;
        line.on_trial = 0;
    } else {
        /* A confirmed rate that stopped working: only damaged frames for the bound. The line
         * goes back to the rate every host starts at. */
        if (line.current == STUB_START_RATE || line.damaged_run < STUB_DAMAGED_RUN ||
            now - line.last_valid < STUB_RATE_FALLBACK_US)
            return;
        line.confirmed = STUB_START_RATE;
    }
    line.damaged_run = 0;
    line.current = line.confirmed;
    stub_io_set_rate(line.confirmed);
    /* What arrived at the wrong rate is noise: the decoder waits for the next END. */
    rx.length = 0;
    rx.synced = rx.escaped = rx.bad_escape = rx.overflow = 0;
}

/* Answers a line check with the line's account since the change and the data as received. */
static void handle_line_check(uint8_t op, const uint8_t* payload, uint32_t length) {
    const uint32_t head = (uint32_t)sizeof(struct stub_line_check);
    if (length < head || stub_read_le32(payload + 12) > STUB_MAX_LINE_CHECK ||
        length - head != stub_read_le32(payload + 12)) {
        reply(op, ISP_RET_BAD_DATA_LEN);
        return;
    }
    if (line.on_trial) line.since = stub_io_micros();
    uint8_t report[sizeof(struct stub_names) + sizeof(struct stub_line_report)];
    memcpy(report, payload, sizeof(struct stub_names));
    struct stub_line_report account;
    account.framing_errors = line.framing_errors;
    account.overruns = stub_io_overruns() - line.overruns_at;
    struct sha256_state hash;
    stub_sha256_init(&hash);
    stub_sha256_update(&hash, payload + head, length - head);
    stub_sha256_final(&hash, account.digest);
    memcpy(report + sizeof(struct stub_names), &account, sizeof account);
    stub_reply_parts(op, ISP_RET_OK, report, sizeof report, payload + head, length - head);
}

/* Whether the frame is exactly one of the fixed requests (op, then twelve zero bytes): those
 * carry no checksum, so only their exact form confirms a rate. */
static int is_fixed_request(void) {
    if (rx.length != sizeof(struct stub_request_header) + 5) return 0;
    for (uint32_t i = 1; i < rx.length; ++i)
        if (rx.buffer[i] != 0) return 0;
    return 1;
}

static void handle_frame(void) {
    const uint8_t* frame = rx.buffer;
    const uint8_t op = rx.length > 0 ? frame[0] : 0;
    if (rx.bad_escape) {
        ++line.framing_errors;
        ++line.damaged_run;
        reply(op, ISP_RET_BAD_DATA_CHECKSUM);
        return;
    }
    if (rx.overflow || rx.length < sizeof(struct stub_request_header)) {
        ++line.framing_errors;
        ++line.damaged_run;
        reply(op, ISP_RET_BAD_DATA_LEN);
        return;
    }
    struct stub_request_header header;
    memcpy(&header, frame, sizeof header);
    const uint8_t* payload = frame + sizeof header;
    const uint32_t length = rx.length - (uint32_t)sizeof header;

    switch (header.op) {
        case ISP_NOP:
        case ISP_FLASH_ERASE:
            /* The host sends these two as fixed byte strings whose checksum field is 0, not
             * the CRC of their payload; they carry nothing that a checksum would protect. */
            break;
        case ISP_FLASH_WRITE:
        case ISP_UARTHS_BAUDRATE_SET:
        case FLASHMODE_FLASH_INIT:
        case FLASH_DEFLATE_BEGIN:
        case FLASH_DEFLATE_DATA:
        case FLASH_DEFLATE_END:
        case FLASH_HASH:
        case FLASH_READ:
        case FLASH_ERASE_REGION:
        case LINE_CHECK:
            if (stub_crc32(payload, length) != header.checksum) {
                ++line.framing_errors;
                ++line.damaged_run;
                reply(op, ISP_RET_BAD_DATA_CHECKSUM);
                return;
            }
            break;
        default:
            ++line.framing_errors;
            ++line.damaged_run;
            reply(op, ISP_RET_INVALID_COMMAND);
            return;
    }
    line.last_valid = stub_io_micros();
    line.damaged_run = 0;

    /* A valid request at a rate on trial confirms it. A line check only proves the line, and a
     * further rate change keeps the way back to the rate confirmed before. */
    if (line.on_trial && header.op != LINE_CHECK && header.op != ISP_UARTHS_BAUDRATE_SET &&
        ((header.op != ISP_NOP && header.op != ISP_FLASH_ERASE) || is_fixed_request())) {
        line.on_trial = 0;
        line.confirmed = line.current;
    }

    if (header.op != FLASH_READ) stub_ext_forget_read_ahead();
    switch (header.op) {
        case ISP_NOP: {
            static const struct stub_caps caps = {
                {'Z', 'C'},
                STUB_CAPS_VERSION,
                STUB_CAP_DEFLATE | STUB_CAP_HASH | STUB_CAP_READ_ERASE | STUB_CAP_LINE_CHECK};
            stub_reply_data(op, ISP_RET_OK, (const uint8_t*)&caps, sizeof caps);
            break;
        }
        case ISP_FLASH_ERASE:
            if (!flash.ready) {
                reply(op, ISP_RET_BAD_INITIALIZATION);
                break;
            }
            reply(op, stub_flash_erase_chip() == 0 ? ISP_RET_OK : ISP_RET_BAD_INITIALIZATION);
            break;
        case ISP_FLASH_WRITE:
            reply(op, handle_flash_write(payload, length));
            break;
        case FLASHMODE_FLASH_INIT:
            handle_flash_init(op, payload, length);
            break;
        case FLASH_DEFLATE_BEGIN:
            stub_ext_deflate_begin(payload, length);
            break;
        case FLASH_DEFLATE_DATA:
            stub_ext_deflate_data(payload, length);
            break;
        case FLASH_DEFLATE_END:
            stub_ext_deflate_end(payload, length);
            break;
        case FLASH_HASH:
            stub_ext_hash(payload, length);
            break;
        case FLASH_READ:
            stub_ext_read(payload, length);
            break;
        case FLASH_ERASE_REGION:
            stub_ext_erase_region(payload, length);
            break;
        case LINE_CHECK:
            handle_line_check(op, payload, length);
            break;
        case ISP_UARTHS_BAUDRATE_SET: {
            int switched;
            uint8_t reason = handle_rate_set(payload, length, &switched);
            if (!switched) reply(op, reason);
            break;
        }
    }
}

void stub_feed(uint8_t byte) {
    if (byte == SLIP_END) {
        /* A pending escape at the end of a frame is dropped with the END. */
        if (rx.length > 0 || rx.bad_escape || rx.overflow) handle_frame();
        rx.synced = 1;
        rx.length = 0;
        rx.escaped = rx.bad_escape = rx.overflow = 0;
        return;
    }
    if (!rx.synced) return;
    if (rx.escaped) {
        rx.escaped = 0;
        if (byte == SLIP_ESC_END) {
            byte = SLIP_END;
        } else if (byte == SLIP_ESC_ESC) {
            byte = SLIP_ESC;
        } else {
            rx.bad_escape = 1;
            return;
        }
    } else if (byte == SLIP_ESC) {
        rx.escaped = 1;
        return;
    }
    if (rx.length < sizeof rx.buffer)
        rx.buffer[rx.length++] = byte;
    else
        rx.overflow = 1;
}

void stub_main(void) {
    stub_reset();
    stub_io_init();
    for (;;) {
        while (!stub_io_rx_ready()) stub_idle();
        stub_feed(stub_io_get_byte());
    }
}
