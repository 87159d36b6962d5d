"""Packages zipped by `zip` for the tools tests (test_tools.cpp), from the same members."""

import sys

from toolstore import OUT, Store

store = Store(sys.argv[1])


def pattern(size, seed):
    """test_tools.cpp's pattern(): a xorshift32 stream from 2463534242 + seed, one byte a step."""
    out = bytearray(size)
    x = (2463534242 + seed) & 0xFFFFFFFF
    for i in range(size):
        x ^= (x << 13) & 0xFFFFFFFF
        x ^= x >> 17
        x ^= (x << 5) & 0xFFFFFFFF
        out[i] = x & 0xFF
    return bytes(out)


flash_list = (b'{"version": "0.1.0", "files": [\n'
              b'  {"address": 0x10000,\n "bin": "firmware.bin",\n "sha256Prefix": true},\n'
              b'  {"address": 0x300000,\n "bin": "fs.img",\n "sha256Prefix": false}\n]}\n')
fs = pattern(70000, 11)
changed = bytearray(fs)
changed[66000] ^= 0x80
for image in (fs, bytes(changed)):
    members = [('flash-list.json', flash_list), ('firmware.bin', pattern(90000, 10)),
               ('fs.img', image)]
    store.run('zip', ['-q', OUT] + [n for n, _ in members], files=members)
