/* memset, memcpy, memcmp and strlen: from the C library on the host, from mem.c in the firmware,
 * which has no C library. */
#ifndef STUB_STRING_H
#define STUB_STRING_H

#if __STDC_HOSTED__
#include <string.h>
#else
#include <stddef.h>
void* memset(void* dest, int value, size_t count);
void* memcpy(void* restrict dest, const void* restrict src, size_t count);
int memcmp(const void* left, const void* right, size_t count);
size_t strlen(const char* text);
#endif

#endif
