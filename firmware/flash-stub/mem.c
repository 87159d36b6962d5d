/* The few C library routines that the compiler and the core call, for builds without a C
 * library. Compiled with loop-pattern detection off, so that these loops are not turned back
 * into calls of themselves. */
#include <stddef.h>
#include <stdint.h>

#include "stub_string.h"

void* memset(void* dest, int value, size_t count) {
    uint8_t* d = dest;
    while (count--) *d++ = (uint8_t)value;
    return dest;
}

void* memcpy(void* restrict dest, const void* restrict src, size_t count) {
    uint8_t* d = dest;
    const uint8_t* s = src;
    while (count--) *d++ = *s++;
    return dest;
}

int memcmp(const void* left, const void* right, size_t count) {
    const uint8_t* a = left;
    const uint8_t* b = right;
    for (; count--; ++a, ++b)
        if (*a != *b) return *a < *b ? -1 : 1;
    return 0;
}

size_t strlen(const char* text) {
    size_t n = 0;
    while (text[n]) ++n;
    return n;
}
