/* SHA-256 over data given in pieces. */
#ifndef STUB_SHA256_H
#define STUB_SHA256_H

#include <stdint.h>

struct sha256_state {
    uint32_t h[8];
    uint64_t length; /* bytes hashed so far */
    uint8_t block[64];
    uint32_t used; /* bytes waiting in `block` */
};

/* Starts a new digest. */
void stub_sha256_init(struct sha256_state* s);
/* Adds `length` bytes to the digest. */
void stub_sha256_update(struct sha256_state* s, const uint8_t* data, uint32_t length);
/* Pads, finishes and writes the 32-byte digest; `s` must be initialised again before reuse. */
void stub_sha256_final(struct sha256_state* s, uint8_t digest[32]);

#endif
