/* Raw deflate decoding: block headers, stored blocks, fixed and dynamic Huffman codes, and
 * back-references into a 32 KiB window. Codes are decoded against canonical code counts, one
 * length at a time on bits peeked at once, which needs no lookup tables beyond the symbol
 * lists. */
#include "inflate.h"

enum { STAGE_HEADER, STAGE_STORED, STAGE_CODES, STAGE_END };

/* One piece of input as the decoder reads it: the carried bytes, then the new ones. */
struct reader {
    const uint8_t* carry;
    uint32_t carry_len;
    const uint8_t* in;
    uint32_t in_len;
    uint64_t bitpos;
    uint64_t total_bits;
    int eof; /* a read ran past the end of the piece; what it returned is meaningless */
};

static uint8_t byte_at(const struct reader* r, uint64_t index) {
    return index < r->carry_len ? r->carry[index] : r->in[index - r->carry_len];
}

/* The next `n` bits, least significant first, as deflate packs them. */
static uint32_t bits(struct reader* r, int n) {
    uint32_t value = 0;
    for (int i = 0; i < n; ++i) {
        if (r->bitpos >= r->total_bits) {
            r->eof = 1;
            return 0;
        }
        const uint32_t bit = (byte_at(r, r->bitpos >> 3) >> (r->bitpos & 7)) & 1u;
        value |= bit << i;
        ++r->bitpos;
    }
    return value;
}

/* The next 15 bits, least significant first, without taking them; bits past the end of the
 * piece read as 0. */
static uint32_t peek15(const struct reader* r) {
    const uint64_t first = r->bitpos >> 3, end = r->total_bits >> 3;
    uint32_t window = 0;
    for (uint32_t i = 0; i < 3 && first + i < end; ++i)
        window |= (uint32_t)byte_at(r, first + i) << (8 * i);
    return window >> (r->bitpos & 7);
}

/* Decodes one symbol; -1 for a bit pattern that is no code. Huffman codes are packed most
 * significant bit first, unlike every other field. The code's bits are peeked at once and
 * taken when its length is known; a code that needs bits past the end of the piece sets eof,
 * as reading them one by one would. */
static int decode(struct reader* r, const struct inflate_huffman* h) {
    const uint64_t left = r->total_bits - r->bitpos;
    uint32_t window = peek15(r);
    int code = 0, first = 0, index = 0, len = 1, symbol = -1;
    for (; len < 16; ++len) {
        code |= (int)(window & 1u);
        window >>= 1;
        const int count = h->count[len];
        if (code - count < first) {
            symbol = h->symbol[index + (code - first)];
            break;
        }
        index += count;
        first += count;
        first <<= 1;
        code <<= 1;
    }
    if (len > 15) len = 15;
    if ((uint64_t)len > left) {
        r->bitpos = r->total_bits;
        r->eof = 1;
    } else {
        r->bitpos += (uint64_t)len;
    }
    return symbol;
}

/* Builds the canonical code for `n` symbols of the given code lengths. Returns 0 for a
 * complete code, a positive number for an incomplete one, negative for an over-subscribed one. */
static int construct(struct inflate_huffman* h, const uint16_t* length, int n) {
    uint16_t offs[16];
    for (int len = 0; len < 16; ++len) h->count[len] = 0;
    for (int sym = 0; sym < n; ++sym) h->count[length[sym]]++;
    if (h->count[0] == n) return 0; /* no codes: complete, and any use of it fails */
    int left = 1;
    for (int len = 1; len < 16; ++len) {
        left <<= 1;
        left -= h->count[len];
        if (left < 0) return left;
    }
    offs[1] = 0;
    for (int len = 1; len < 15; ++len) offs[len + 1] = (uint16_t)(offs[len] + h->count[len]);
    for (int sym = 0; sym < n; ++sym)
        if (length[sym] != 0) h->symbol[offs[length[sym]]++] = (uint16_t)sym;
    return left;
}

static void fixed_codes(struct inflate_state* s) {
    uint16_t lengths[288];
    int sym = 0;
    for (; sym < 144; ++sym) lengths[sym] = 8;
    for (; sym < 256; ++sym) lengths[sym] = 9;
    for (; sym < 280; ++sym) lengths[sym] = 7;
    for (; sym < 288; ++sym) lengths[sym] = 8;
    construct(&s->lencode, lengths, 288);
    for (sym = 0; sym < 30; ++sym) lengths[sym] = 5;
    construct(&s->distcode, lengths, 30);
}

/* Result of reading a part of the stream: done, out of input, or invalid. */
enum { PART_OK = 0, PART_SHORT = 1, PART_BAD = 2 };

static int dynamic_codes(struct inflate_state* s, struct reader* r) {
    static const uint8_t order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                      11, 4,  12, 3, 13, 2, 14, 1, 15};
    uint16_t lengths[320];
    struct inflate_huffman lencode;
    const int nlen = (int)bits(r, 5) + 257;
    const int ndist = (int)bits(r, 5) + 1;
    const int ncode = (int)bits(r, 4) + 4;
    if (r->eof) return PART_SHORT;
    if (nlen > 286 || ndist > 30) return PART_BAD;
    int index;
    for (index = 0; index < ncode; ++index) lengths[order[index]] = (uint16_t)bits(r, 3);
    for (; index < 19; ++index) lengths[order[index]] = 0;
    if (r->eof) return PART_SHORT;
    if (construct(&lencode, lengths, 19) != 0) return PART_BAD;

    for (index = 0; index < nlen + ndist;) {
        const int symbol = decode(r, &lencode);
        if (r->eof) return PART_SHORT;
        if (symbol < 0) return PART_BAD;
        if (symbol < 16) {
            lengths[index++] = (uint16_t)symbol;
            continue;
        }
        uint16_t len = 0;
        int repeat;
        if (symbol == 16) {
            if (index == 0) return PART_BAD;
            len = lengths[index - 1];
            repeat = 3 + (int)bits(r, 2);
        } else if (symbol == 17) {
            repeat = 3 + (int)bits(r, 3);
        } else {
            repeat = 11 + (int)bits(r, 7);
        }
        if (r->eof) return PART_SHORT;
        if (index + repeat > nlen + ndist) return PART_BAD;
        while (repeat--) lengths[index++] = len;
    }
    /* A block without an end-of-block code could never end. */
    if (lengths[256] == 0) return PART_BAD;
    /* An incomplete code is allowed only as a single code of one bit: a lone distance code is
     * sent with one bit, never more. */
    int err = construct(&s->lencode, lengths, nlen);
    if (err < 0 || (err > 0 && (nlen - s->lencode.count[0] != 1 || s->lencode.count[1] != 1)))
        return PART_BAD;
    err = construct(&s->distcode, lengths + nlen, ndist);
    if (err < 0 || (err > 0 && (ndist - s->distcode.count[0] != 1 || s->distcode.count[1] != 1)))
        return PART_BAD;
    return PART_OK;
}

void stub_inflate_init(struct inflate_state* s) {
    s->stage = STAGE_HEADER;
    s->last = 0;
    s->stored_left = 0;
    s->window_pos = 0;
    s->total_out = 0;
    s->carry_len = 0;
    s->carry_bit = 0;
}

/* Output of one feed call: the caller's buffer, and the window behind it. */
struct writer {
    struct inflate_state* s;
    uint8_t* out;
    uint32_t room;
    uint32_t used;
};

static void put(struct writer* w, uint8_t byte) {
    struct inflate_state* s = w->s;
    w->out[w->used++] = byte;
    s->window[s->window_pos] = byte;
    s->window_pos = (s->window_pos + 1) & (INFLATE_WINDOW - 1);
    ++s->total_out;
}

/* Keeps the input from bit `from` on for the next piece. */
static int keep_rest(struct inflate_state* s, const struct reader* r, uint64_t from) {
    const uint64_t first = from >> 3;
    const uint64_t total = r->carry_len + (uint64_t)r->in_len;
    if (total - first > INFLATE_CARRY) return INFLATE_ERR_CARRY;
    uint32_t n = 0;
    /* The kept bytes may start inside the carry itself; copying forward is safe there. */
    for (uint64_t i = first; i < total; ++i) s->carry[n++] = byte_at(r, i);
    s->carry_len = n;
    s->carry_bit = (uint8_t)(from & 7);
    return INFLATE_MORE;
}

static const uint16_t len_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                      15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                      67, 83, 99, 115, 131, 163, 195, 227, 258};
static const uint8_t len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
static const uint16_t dist_base[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
static const uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                       6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

int stub_inflate_feed(struct inflate_state* s, const uint8_t* in, uint32_t in_len, uint8_t* out,
                      uint32_t out_room, uint32_t* produced) {
    struct reader r = {s->carry, s->carry_len, in, in_len, s->carry_bit, 0, 0};
    r.total_bits = ((uint64_t)s->carry_len + in_len) * 8;
    struct writer w = {s, out, out_room, 0};
    uint64_t safe = r.bitpos; /* where decoding resumes if this piece runs out */
    *produced = 0;

    for (;;) {
        if (s->stage == STAGE_END) {
            s->carry_len = 0;
            *produced = w.used;
            return INFLATE_DONE;
        }
        if (s->stage == STAGE_HEADER) {
            const uint32_t last = bits(&r, 1);
            const uint32_t type = bits(&r, 2);
            if (r.eof) break;
            if (type == 0) {
                r.bitpos = (r.bitpos + 7) & ~(uint64_t)7;
                const uint32_t len = bits(&r, 16);
                const uint32_t nlen = bits(&r, 16);
                if (r.eof) break;
                if (len != (~nlen & 0xFFFFu)) return INFLATE_ERR_DATA;
                s->stored_left = len;
                s->stage = STAGE_STORED;
            } else if (type == 1) {
                fixed_codes(s);
                s->stage = STAGE_CODES;
            } else if (type == 2) {
                const int part = dynamic_codes(s, &r);
                if (part == PART_SHORT) break;
                if (part == PART_BAD) return INFLATE_ERR_DATA;
                s->stage = STAGE_CODES;
            } else {
                return INFLATE_ERR_DATA;
            }
            s->last = (uint8_t)last;
            safe = r.bitpos;
        } else if (s->stage == STAGE_STORED) {
            while (s->stored_left > 0) {
                if (r.bitpos >= r.total_bits) break;
                if (w.used == w.room) return INFLATE_ERR_OUTPUT;
                put(&w, byte_at(&r, r.bitpos >> 3));
                r.bitpos += 8;
                --s->stored_left;
            }
            safe = r.bitpos;
            if (s->stored_left > 0) break;
            s->stage = s->last ? STAGE_END : STAGE_HEADER;
        } else {
            const int symbol = decode(&r, &s->lencode);
            if (r.eof) break;
            if (symbol < 0) return INFLATE_ERR_DATA;
            if (symbol < 256) {
                if (w.used == w.room) return INFLATE_ERR_OUTPUT;
                put(&w, (uint8_t)symbol);
            } else if (symbol == 256) {
                s->stage = s->last ? STAGE_END : STAGE_HEADER;
            } else {
                const int li = symbol - 257;
                if (li >= 29) return INFLATE_ERR_DATA;
                const uint32_t len = len_base[li] + bits(&r, len_extra[li]);
                const int di = decode(&r, &s->distcode);
                if (r.eof) break;
                if (di < 0 || di >= 30) return INFLATE_ERR_DATA;
                const uint32_t dist = dist_base[di] + bits(&r, dist_extra[di]);
                if (r.eof) break;
                if (dist > s->total_out) return INFLATE_ERR_DATA;
                if (len > w.room - w.used) return INFLATE_ERR_OUTPUT;
                for (uint32_t i = 0; i < len; ++i)
                    put(&w, s->window[(s->window_pos - dist) & (INFLATE_WINDOW - 1)]);
            }
            safe = r.bitpos;
        }
    }
    *produced = w.used;
    return keep_rest(s, &r, safe);
}
