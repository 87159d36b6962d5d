#!/usr/bin/env python3
"""Draws the bridge's two tray icons as 512 x 512 RGBA PNG files (8 bits a channel, not
interlaced) and pads each with a text chunk to its fixed file size.

    python3 make_icons.py [OUTPUT_FOLDER]

Needs only the standard library.
"""
import math
import os
import struct
import sys
import zlib

SIZE = 512
TARGETS = {"zorvi.png": 39520, "settings.png": 37722}


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def png(pixels, target):
    raw = bytearray()
    for y in range(SIZE):
        raw.append(0)  # filter: none
        raw += pixels[y * SIZE * 4:(y + 1) * SIZE * 4]
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    head = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
    body = chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    tail = chunk(b"IEND", b"")
    free = target - len(head) - len(body) - len(tail)
    keyword = b"Comment\x00"
    if free < 12 + len(keyword):
        raise SystemExit("artwork too large for %d bytes" % target)
    text = keyword + (b"ZorviCam bridge icon. " * 4096)[:free - 12 - len(keyword)]
    out = head + chunk(b"tEXt", text) + body + tail
    assert len(out) == target
    return out


def blend(px, x, y, rgba, coverage):
    if coverage <= 0:
        return
    i = (y * SIZE + x) * 4
    a = rgba[3] / 255.0 * min(1.0, coverage)
    dst_a = px[i + 3] / 255.0
    out_a = a + dst_a * (1 - a)
    for k in range(3):
        c = (rgba[k] * a + px[i + k] * dst_a * (1 - a)) / out_a if out_a else 0
        px[i + k] = int(round(c))
    px[i + 3] = int(round(out_a * 255))


def rounded_box(x, y, cx, cy, half, radius):
    dx = max(abs(x - cx) - (half - radius), 0)
    dy = max(abs(y - cy) - (half - radius), 0)
    return math.hypot(dx, dy) - radius


def camera_icon():
    px = bytearray(SIZE * SIZE * 4)
    c = SIZE / 2
    for y in range(SIZE):
        for x in range(SIZE):
            fx, fy = x + 0.5, y + 0.5
            d = rounded_box(fx, fy, c, c + 20, 220, 70)
            shade = int(40 + 60 * fy / SIZE)
            blend(px, x, y, (20, shade + 60, 150 + shade // 2, 255), 0.5 - d)
            # the viewfinder bump on top
            d2 = rounded_box(fx, fy, c - 110, 70, 50, 20)
            blend(px, x, y, (20, shade + 60, 150 + shade // 2, 255), 0.5 - d2)
            r = math.hypot(fx - c, fy - (c + 30))
            blend(px, x, y, (235, 240, 245, 255), 0.5 - (r - 140))
            blend(px, x, y, (30, 40, 60, 255), 0.5 - (r - 105))
            blend(px, x, y, (70, 170, 230, 255), 0.5 - (r - 70))
            rh = math.hypot(fx - (c - 25), fy - (c + 5))
            blend(px, x, y, (255, 255, 255, 200), 0.5 - (rh - 22))
    return px


def gear_icon():
    px = bytearray(SIZE * SIZE * 4)
    c = SIZE / 2
    teeth = 8
    for y in range(SIZE):
        for x in range(SIZE):
            fx, fy = x + 0.5 - c, y + 0.5 - c
            r = math.hypot(fx, fy)
            ang = math.atan2(fy, fx)
            tooth = 0.5 + 0.5 * math.cos(ang * teeth)
            outer = 170 + 60 * min(1.0, max(0.0, (tooth - 0.35) * 4))
            grey = int(110 + 60 * (fy + c) / SIZE)
            blend(px, x, y, (grey, grey, grey + 20, 255), min(0.5 - (r - outer), 0.5 + (r - 70)))
    return px


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, draw in (("zorvi.png", camera_icon), ("settings.png", gear_icon)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(draw(), TARGETS[name]))


if __name__ == "__main__":
    main()
