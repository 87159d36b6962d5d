/* A streaming raw-deflate decoder (no zlib or gzip wrapper). Input may arrive in pieces cut
 * anywhere, even inside a block header or a code: what a piece leaves undecoded is kept and
 * decoded together with the next piece. The 32 KiB history window lives in the state, so
 * back-references reach into the output of earlier pieces. No allocation, no C library. */
#ifndef STUB_INFLATE_H
#define STUB_INFLATE_H

#include <stdint.h>

enum {
    INFLATE_WINDOW = 32768,
    /* Undecoded bytes carried to the next piece: the longest dynamic block header (about
     * 570 bytes) plus one code, with room to spare. */
    INFLATE_CARRY = 1024,
};

enum inflate_status {
    INFLATE_MORE = 0,        /* every byte given was taken; the stream goes on */
    INFLATE_DONE = 1,        /* the last block ended */
    INFLATE_ERR_DATA = -1,   /* not a valid deflate stream */
    INFLATE_ERR_OUTPUT = -2, /* the piece decodes to more than the output room */
    INFLATE_ERR_CARRY = -3,  /* a piece too small to finish one header or code */
};

struct inflate_huffman {
    uint16_t count[16];   /* number of codes of each length */
    uint16_t symbol[288]; /* symbols ordered by code */
};

struct inflate_state {
    /* Position in the stream. */
    uint8_t stage;        /* what comes next: a block header, stored bytes, codes, or the end */
    uint8_t last;         /* the current block is the final one */
    uint32_t stored_left; /* bytes left in the current stored block */
    struct inflate_huffman lencode;
    struct inflate_huffman distcode;
    /* History of everything produced, for back-references. */
    uint8_t window[INFLATE_WINDOW];
    uint32_t window_pos;
    uint64_t total_out;
    /* Bytes (and the bit offset in the first of them) left undecoded by the previous piece. */
    uint8_t carry[INFLATE_CARRY];
    uint32_t carry_len;
    uint8_t carry_bit;
};

/* Sets `s` to the start of a new stream. */
void stub_inflate_init(struct inflate_state* s);

/* Decodes `in[0..in_len)` after what earlier pieces left over, writing the output to
 * `out[0..out_room)` and its length to `*produced`. Output of a code that does not fit is an
 * error, not a partial result. Bytes after the final block are ignored. */
int stub_inflate_feed(struct inflate_state* s, const uint8_t* in, uint32_t in_len, uint8_t* out,
                      uint32_t out_room, uint32_t* produced);

#endif
