#include "stub_ext.h"

#include "inflate.h"
#include "sha256.h"
#include "stub_core.h"
#include "stub_flash.h"
#include "stub_io.h"
#include "stub_proto.h"
#include "stub_string.h"

/* One compressed write session. Packets are answered as soon as they are checked, so the host
 * sends the next while this one is decoded and programmed; a failure is kept until the host
 * asks again. */
static struct {
    uint8_t open;
    uint8_t failed;        /* a block failed; nothing more is written in this session */
    uint8_t failed_reason; /* ISP_RET_DEFAULT: read back wrong; E4: flash silent; E1: stream */
    uint8_t finished;      /* the stream's last block has been decoded */
    uint32_t address;
    uint32_t size;
    uint32_t flags;
    uint32_t next_sequence;
    uint32_t last_address; /* flash address of the last packet taken */
    uint32_t written;      /* bytes decoded and programmed so far */
    uint32_t failed_address;
    struct sha256_state readback;
} session;

static struct inflate_state inflater;
static uint8_t block[STUB_MAX_WRITE];
static uint8_t read_buffer[STUB_SECTOR_SIZE];
/* Pages read back: one being checked while the next is read. */
static uint8_t page_buffers[2][STUB_PAGE_SIZE];
/* The names of a digest reply, then its digests. */
static uint8_t answer[sizeof(struct stub_names) + STUB_MAX_HASHES * 32];

static void put_le32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* For a request whose payload could not be read: op and reason alone. */
static void reply(uint8_t op, uint8_t reason) {
    stub_reply_data(op, reason, 0, 0);
}

/* Op, reason and the names of the request answered (its first eight payload bytes), so that a
 * host never takes this reply for the answer to another request. */
static void reply_named(uint8_t op, uint8_t reason, const uint8_t* names) {
    stub_reply_data(op, reason, names, sizeof(struct stub_names));
}

static void reply_failure(uint8_t op, const uint8_t* names) {
    uint8_t out[sizeof(struct stub_names) + sizeof(struct stub_failure)];
    memcpy(out, names, sizeof(struct stub_names));
    put_le32(out + sizeof(struct stub_names), session.failed_address);
    stub_reply_data(op, session.failed_reason, out, sizeof out);
}

static void fail(uint8_t reason, uint32_t address) {
    session.failed = 1;
    session.failed_reason = reason;
    session.failed_address = address;
}

void stub_ext_reset(void) {
    session.open = 0;
    stub_ext_forget_read_ahead();
}

void stub_ext_deflate_begin(const uint8_t* payload, uint32_t length) {
    if (length != sizeof(struct stub_deflate_begin)) {
        reply(FLASH_DEFLATE_BEGIN, ISP_RET_BAD_DATA_LEN);
        return;
    }
    session.open = 0;
    if (!stub_flash_ready()) {
        reply_named(FLASH_DEFLATE_BEGIN, ISP_RET_BAD_INITIALIZATION, payload);
        return;
    }
    const uint32_t address = stub_read_le32(payload);
    const uint32_t size = stub_read_le32(payload + 4);
    const uint32_t flash_size = stub_flash_size();
    if (address > flash_size || size > flash_size - address) {
        reply_named(FLASH_DEFLATE_BEGIN, ISP_RET_BAD_DATA_LEN, payload);
        return;
    }
    session.open = 1;
    session.failed = session.finished = 0;
    session.address = address;
    session.size = size;
    session.flags = stub_read_le32(payload + 8);
    session.next_sequence = 0;
    session.last_address = 0;
    session.written = 0;
    stub_sha256_init(&session.readback);
    stub_inflate_init(&inflater);
    reply_named(FLASH_DEFLATE_BEGIN, ISP_RET_OK, payload);
}

/* Checks a page read back against what was programmed, adding it to `hash` (when given). */
static int page_matches(const uint8_t* read, const uint8_t* wanted, struct sha256_state* hash) {
    if (hash) stub_sha256_update(hash, read, STUB_PAGE_SIZE);
    return memcmp(read, wanted, STUB_PAGE_SIZE) == 0;
}

/* Programs a whole 64 KiB block at `at`, whose erase was started, and reads it back: 1 when
 * the flash holds `data`, 0 when it does not, -1 when the flash did not finish in time. Each
 * page is read back as soon as it is programmed and checked while the next one programs, so
 * the hashing runs in the flash's busy time. */
static int program_block(uint32_t at, const uint8_t* data, struct sha256_state* hash) {
    if (stub_flash_wait() != 0) return -1;
    int checked = 1;
    uint32_t unchecked = 0; /* pages read back and not yet checked, 0 or 1 */
    for (uint32_t offset = 0; offset < STUB_BLOCK_SIZE; offset += STUB_PAGE_SIZE) {
        const uint8_t* page = data + offset;
        const int program = !stub_all_erased(page, STUB_PAGE_SIZE);
        if (program && stub_flash_program_page_start(at + offset, page, STUB_PAGE_SIZE) != 0)
            return -1;
        if (unchecked)
            checked = page_matches(page_buffers[(offset / STUB_PAGE_SIZE - 1) % 2],
                                   page - STUB_PAGE_SIZE, hash);
        if (program && stub_flash_wait() != 0) return -1;
        if (!checked) return 0;
        if (stub_flash_read(at + offset, page_buffers[(offset / STUB_PAGE_SIZE) % 2],
                            STUB_PAGE_SIZE) != 0)
            return -1;
        unchecked = 1;
    }
    return page_matches(page_buffers[(STUB_BLOCK_SIZE / STUB_PAGE_SIZE - 1) % 2],
                        data + STUB_BLOCK_SIZE - STUB_PAGE_SIZE, hash);
}

/* Decodes one packet's stream bytes into a block and programs it. A whole aligned block has
 * its erase started first, so that it runs while the packet is inflated. */
static void write_block(const uint8_t* stream, uint32_t in_length, uint32_t out_length) {
    const uint32_t at = session.address + session.written;
    if (session.finished) {
        fail(ISP_RET_BAD_DATA_LEN, at);
        return;
    }
    const int whole = at % STUB_BLOCK_SIZE == 0 && out_length == STUB_BLOCK_SIZE;
    if (whole && stub_flash_erase_64k_start(at) != 0) {
        fail(ISP_RET_BAD_INITIALIZATION, at);
        return;
    }
    uint32_t produced = 0;
    const int status =
        stub_inflate_feed(&inflater, stream, in_length, block, out_length, &produced);
    if (status < 0 || produced != out_length) {
        /* The erase must end before the flash is spoken to again; the stream's fault is what
         * is reported (a flash that hangs fails the next request that uses it). */
        if (whole) (void)stub_flash_wait();
        fail(ISP_RET_BAD_DATA_LEN, at);
        return;
    }
    session.finished = status == INFLATE_DONE;
    struct sha256_state* hash = session.flags & STUB_DEFLATE_HASH ? &session.readback : 0;
    const int written = whole ? program_block(at, block, hash)
                              : stub_write_flash_hashed(at, block, out_length, hash);
    switch (written) {
        case 1:
            session.written += out_length;
            break;
        case 0:
            fail(ISP_RET_DEFAULT, at);
            break;
        default:
            fail(ISP_RET_BAD_INITIALIZATION, at);
            break;
    }
}

void stub_ext_deflate_data(const uint8_t* payload, uint32_t length) {
    const uint32_t head = sizeof(struct stub_deflate_data);
    if (length < head) {
        reply(FLASH_DEFLATE_DATA, ISP_RET_BAD_DATA_LEN);
        return;
    }
    const uint32_t sequence = stub_read_le32(payload);
    const uint32_t address = stub_read_le32(payload + 4);
    const uint32_t out_length = stub_read_le32(payload + 8);
    const uint32_t in_length = stub_read_le32(payload + 12);
    if (in_length > STUB_MAX_DEFLATE_IN || length - head != in_length ||
        out_length > STUB_MAX_WRITE) {
        reply_named(FLASH_DEFLATE_DATA, ISP_RET_BAD_DATA_LEN, payload);
        return;
    }
    if (!session.open) {
        reply_named(FLASH_DEFLATE_DATA, ISP_RET_BAD_INITIALIZATION, payload);
        return;
    }
    if (session.failed) {
        reply_failure(FLASH_DEFLATE_DATA, payload);
        return;
    }
    /* The host sends a packet again when the answer to it got lost: it was taken already. */
    if (session.next_sequence > 0 && sequence == session.next_sequence - 1 &&
        address == session.last_address) {
        reply_named(FLASH_DEFLATE_DATA, ISP_RET_OK, payload);
        return;
    }
    if (sequence != session.next_sequence || address != session.address + session.written) {
        reply_named(FLASH_DEFLATE_DATA, ISP_RET_INVALID_COMMAND, payload);
        return;
    }
    if (out_length > session.size - session.written) {
        reply_named(FLASH_DEFLATE_DATA, ISP_RET_BAD_DATA_LEN, payload);
        return;
    }
    ++session.next_sequence;
    session.last_address = address;
    reply_named(FLASH_DEFLATE_DATA, ISP_RET_OK, payload);
    write_block(payload + head, in_length, out_length);
}

void stub_ext_deflate_end(const uint8_t* payload, uint32_t length) {
    if (length != sizeof(struct stub_deflate_end)) {
        reply(FLASH_DEFLATE_END, ISP_RET_BAD_DATA_LEN);
        return;
    }
    if (!session.open) {
        reply_named(FLASH_DEFLATE_END, ISP_RET_BAD_INITIALIZATION, payload);
        return;
    }
    if (stub_read_le32(payload) != session.address || stub_read_le32(payload + 4) != session.size) {
        reply_named(FLASH_DEFLATE_END, ISP_RET_INVALID_COMMAND, payload);
        return;
    }
    session.open = 0;
    if (!session.failed && (session.written != session.size || !session.finished))
        fail(ISP_RET_BAD_DATA_LEN, session.address + session.written);
    if (session.failed) {
        reply_failure(FLASH_DEFLATE_END, payload);
        return;
    }
    if (!(session.flags & STUB_DEFLATE_HASH)) {
        reply_named(FLASH_DEFLATE_END, ISP_RET_OK, payload);
        return;
    }
    uint8_t out[sizeof(struct stub_names) + 32];
    memcpy(out, payload, sizeof(struct stub_names));
    stub_sha256_final(&session.readback, out + sizeof(struct stub_names));
    stub_reply_data(FLASH_DEFLATE_END, ISP_RET_OK, out, sizeof out);
}

void stub_ext_hash(const uint8_t* payload, uint32_t length) {
    if (length != sizeof(struct stub_flash_hash)) {
        reply(FLASH_HASH, ISP_RET_BAD_DATA_LEN);
        return;
    }
    if (!stub_flash_ready()) {
        reply_named(FLASH_HASH, ISP_RET_BAD_INITIALIZATION, payload);
        return;
    }
    const uint32_t address = stub_read_le32(payload);
    const uint32_t count = stub_read_le32(payload + 4);
    const uint32_t piece = stub_read_le32(payload + 8);
    const uint32_t flash_size = stub_flash_size();
    if (piece == 0 || address > flash_size || count > flash_size - address ||
        count / piece + (count % piece != 0) > STUB_MAX_HASHES) {
        reply_named(FLASH_HASH, ISP_RET_BAD_DATA_LEN, payload);
        return;
    }
    uint8_t* digests = answer + sizeof(struct stub_names);
    uint32_t n = 0;
    for (uint32_t done = 0; done < count; ++n) {
        const uint32_t this_piece = count - done < piece ? count - done : piece;
        struct sha256_state s;
        stub_sha256_init(&s);
        for (uint32_t at = 0; at < this_piece;) {
            const uint32_t chunk =
                this_piece - at < sizeof read_buffer ? this_piece - at : sizeof read_buffer;
            if (stub_flash_read(address + done + at, read_buffer, chunk) != 0) {
                reply_named(FLASH_HASH, ISP_RET_BAD_INITIALIZATION, payload);
                return;
            }
            stub_sha256_update(&s, read_buffer, chunk);
            at += chunk;
        }
        stub_sha256_final(&s, digests + 32 * n);
        done += this_piece;
    }
    memcpy(answer, payload, sizeof(struct stub_names));
    stub_reply_data(FLASH_HASH, ISP_RET_OK, answer, sizeof(struct stub_names) + 32 * n);
}

/* A piece of a read made ready to send: read from the flash, scanned for erased bytes and,
 * when it holds data, hashed. The next piece is made ready a slice at a time while the one
 * before it is on the line, so that reading and hashing cost no line time. */
struct read_piece {
    uint8_t head[sizeof(struct stub_read_piece) + 32]; /* address, length, kind, digest */
    uint8_t* data;
    uint32_t at;
    uint32_t length;
    uint32_t read;   /* bytes read and scanned so far */
    uint32_t hashed; /* bytes hashed so far */
    uint8_t erased;  /* every byte read so far is 0xFF */
    uint8_t failed;  /* the flash did not answer */
    uint8_t ready;
    struct sha256_state sha;
};

static int known_erased(uint32_t address);

/* The block buffer holds one piece, this one the other. */
static uint8_t read_spare[STUB_BLOCK_SIZE];
static struct read_piece read_pieces[2];
static struct read_piece* preparing;

/* One slice of work done while a piece is sent: 64 bytes read (22 us at the flash's 24.4 MHz
 * clock, the command included) or hashed (one SHA-256 block, about 17 us at 390 MHz), or the
 * digest's last block. The transmit FIFO's 8 bytes last 53 us at 1,500,000 baud and 40 us at
 * 2,000,000, so the line does not idle while a slice runs; at 3,000,000 (27 us) it may for a
 * few microseconds now and then. */
#define READ_SLICE 64u

static void piece_begin(struct read_piece* p, uint32_t at, uint32_t end, uint8_t* data) {
    const uint32_t room = STUB_BLOCK_SIZE - at % STUB_BLOCK_SIZE;
    p->at = at;
    p->length = end - at < room ? end - at : room;
    p->data = data;
    p->read = p->hashed = 0;
    p->erased = 1;
    p->failed = p->ready = 0;
    put_le32(p->head, at);
    put_le32(p->head + 4, p->length);
    if (known_erased(at)) {
        p->read = p->length;
        p->head[8] = STUB_PIECE_ERASED;
        p->ready = 1;
    }
}

/* Does at most `slice` bytes of the piece's remaining reading or hashing, or its digest's end;
 * returns 1 while work is left. */
static int piece_step(struct read_piece* p, uint32_t slice) {
    if (p->ready) return 0;
    if (p->read < p->length) {
        const uint32_t n = p->length - p->read < slice ? p->length - p->read : slice;
        if (stub_flash_read(p->at + p->read, p->data + p->read, n) != 0) {
            p->failed = p->ready = 1;
            return 0;
        }
        /* Erased flash is most of an image's flash: a few bytes on the line instead of 64 KiB. */
        if (p->erased && !stub_all_erased(p->data + p->read, n)) p->erased = 0;
        p->read += n;
        if (p->read < p->length) return 1;
        if (p->erased) {
            p->head[8] = STUB_PIECE_ERASED;
            p->ready = 1;
            return 0;
        }
        stub_sha256_init(&p->sha);
        return 1;
    }
    if (p->hashed < p->length) {
        const uint32_t n = p->length - p->hashed < slice ? p->length - p->hashed : slice;
        stub_sha256_update(&p->sha, p->data + p->hashed, n);
        p->hashed += n;
        return 1;
    }
    stub_sha256_final(&p->sha, p->head + sizeof(struct stub_read_piece));
    p->head[8] = STUB_PIECE_DATA;
    p->ready = 1;
    return 0;
}

/* Whole 64 KiB blocks found erased by looking past the end of a read while its pieces were on
 * the line: a host reads a large range as several requests one after another, and the blocks
 * of a later request that are known erased are answered at once. Only reads keep what was
 * found; any other request may change the flash and drops it. */
#define AHEAD_BLOCKS 256u /* 16 MiB, all that 3-byte addresses reach */
static struct {
    uint8_t valid;
    uint8_t stopped; /* looking ahead cost this read line time */
    uint8_t erased[AHEAD_BLOCKS / 8];
    uint32_t next;   /* the next block to look at */
    uint32_t offset; /* bytes of it read so far, all 0xFF */
} ahead;
static uint8_t ahead_buffer[READ_SLICE];

void stub_ext_forget_read_ahead(void) {
    ahead.valid = 0;
    memset(ahead.erased, 0, sizeof ahead.erased);
}

static int known_erased(uint32_t address) {
    const uint32_t b = address / STUB_BLOCK_SIZE;
    return ahead.valid && b < AHEAD_BLOCKS && (ahead.erased[b / 8] >> (b % 8) & 1u);
}

/* Looks at the next slice of the block after those being read; returns 0 when there is none. */
static int look_ahead(void) {
    if (ahead.stopped) return 0;
    const uint32_t blocks = stub_flash_size() / STUB_BLOCK_SIZE;
    while (ahead.next < blocks && ahead.offset == 0 && known_erased(ahead.next * STUB_BLOCK_SIZE))
        ++ahead.next;
    if (ahead.next >= blocks || ahead.next >= AHEAD_BLOCKS) return 0;
    const uint32_t at = ahead.next * STUB_BLOCK_SIZE + ahead.offset;
    if (stub_flash_read(at, ahead_buffer, READ_SLICE) != 0) {
        ahead.next = blocks; /* the read itself will answer for the flash */
        return 0;
    }
    ahead.offset += READ_SLICE;
    if (!stub_all_erased(ahead_buffer, READ_SLICE)) {
        ++ahead.next;
        ahead.offset = 0;
    } else if (ahead.offset == STUB_BLOCK_SIZE) {
        ahead.erased[ahead.next / 8] |= (uint8_t)(1u << (ahead.next % 8));
        ++ahead.next;
        ahead.offset = 0;
    }
    /* Looking ahead is a guess at what a later read will ask for and must not cost this one
     * line time: a slice that outlasted the full FIFO (a slow clock, a fast line) ends it for
     * this request. */
    if (stub_io_tx_empty()) ahead.stopped = 1;
    return 1;
}

/* The sender's work while a piece is on the line: the next piece first, then looking ahead. */
static int prepare_slice(void) {
    if (preparing && !preparing->ready) {
        (void)piece_step(preparing, READ_SLICE);
        return 1;
    }
    return look_ahead();
}

void stub_ext_read(const uint8_t* payload, uint32_t length) {
    if (length != sizeof(struct stub_flash_read)) {
        reply(FLASH_READ, ISP_RET_BAD_DATA_LEN);
        return;
    }
    if (!stub_flash_ready()) {
        reply_named(FLASH_READ, ISP_RET_BAD_INITIALIZATION, payload);
        return;
    }
    const uint32_t address = stub_read_le32(payload);
    const uint32_t count = stub_read_le32(payload + 4);
    const uint32_t flash_size = stub_flash_size();
    if (count == 0 || address > flash_size || count > flash_size - address) {
        reply_named(FLASH_READ, ISP_RET_BAD_DATA_LEN, payload);
        return;
    }
    const uint32_t end = address + count;
    /* Looking ahead starts past this request, or goes on from where the last one left it. */
    const uint32_t past = (end + STUB_BLOCK_SIZE - 1) / STUB_BLOCK_SIZE;
    if (!ahead.valid || ahead.next < past) {
        ahead.next = past;
        ahead.offset = 0;
    }
    ahead.valid = 1;
    ahead.stopped = 0;
    struct read_piece* current = &read_pieces[0];
    struct read_piece* next = &read_pieces[1];
    /* Nothing is on the line yet: the first piece is made ready in one go. */
    piece_begin(current, address, end, block);
    while (piece_step(current, STUB_BLOCK_SIZE)) {
    }
    for (;;) {
        if (current->failed) {
            stub_ext_forget_read_ahead();
            reply_named(FLASH_READ, ISP_RET_BAD_INITIALIZATION, current->head);
            return;
        }
        const uint32_t after = current->at + current->length;
        preparing = 0;
        if (after < end) {
            piece_begin(next, after, end, current->data == block ? read_spare : block);
            preparing = next;
        }
        if (current->head[8] == STUB_PIECE_ERASED)
            stub_reply_parts_working(FLASH_READ, ISP_RET_OK, current->head,
                                     sizeof(struct stub_read_piece), 0, 0, prepare_slice);
        else
            stub_reply_parts_working(FLASH_READ, ISP_RET_OK, current->head, sizeof current->head,
                                     current->data, current->length, prepare_slice);
        if (!preparing) return;
        /* What the line left no time for (all of it after a short erased marker). */
        while (piece_step(next, STUB_BLOCK_SIZE)) {
        }
        struct read_piece* sent = current;
        current = next;
        next = sent;
    }
}

void stub_ext_erase_region(const uint8_t* payload, uint32_t length) {
    if (length != sizeof(struct stub_erase_region)) {
        reply(FLASH_ERASE_REGION, ISP_RET_BAD_DATA_LEN);
        return;
    }
    if (!stub_flash_ready()) {
        reply_named(FLASH_ERASE_REGION, ISP_RET_BAD_INITIALIZATION, payload);
        return;
    }
    const uint32_t address = stub_read_le32(payload);
    const uint32_t count = stub_read_le32(payload + 4);
    const uint32_t flash_size = stub_flash_size();
    if (address % STUB_SECTOR_SIZE != 0 || count % STUB_SECTOR_SIZE != 0 || address > flash_size ||
        count > flash_size - address) {
        reply_named(FLASH_ERASE_REGION, ISP_RET_BAD_DATA_LEN, payload);
        return;
    }
    const uint32_t end = address + count;
    for (uint32_t at = address; at < end;) {
        /* A whole 64 KiB block takes one erase of about three sectors' time. */
        const int whole = at % STUB_BLOCK_SIZE == 0 && end - at >= STUB_BLOCK_SIZE;
        if ((whole ? stub_flash_erase_64k(at) : stub_flash_erase_4k(at)) != 0) {
            reply_named(FLASH_ERASE_REGION, ISP_RET_BAD_INITIALIZATION, payload);
            return;
        }
        at += whole ? STUB_BLOCK_SIZE : STUB_SECTOR_SIZE;
    }
    reply_named(FLASH_ERASE_REGION, ISP_RET_OK, payload);
}
