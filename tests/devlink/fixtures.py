"""JPEG pictures by cjpeg and their decoding by djpeg, for the tests' requests (jpegtools.h)."""

import sys

from toolstore import Store


def picture(width, height, gray):
    """The test picture of jpegtools.h, as the PNM bytes handed to cjpeg."""
    out = bytearray((b'P5\n' if gray else b'P6\n') + b'%d %d\n255\n' % (width, height))
    for y in range(height):
        for x in range(width):
            r = (x * 255) // max(1, width - 1)
            g = 220 if ((x // 8 + y // 8) & 1) else 40
            b = (x * y + 3 * y) & 0xFF
            if gray:
                out.append((r + g + b) // 3)
            else:
                out += bytes((r, g, b))
    return bytes(out)


# (width, height, gray, cjpeg arguments): the rows of test_jpeg.cpp and test_frames.cpp.
PICTURES = [
    (320, 240, False, ['-quality', '85', '-sample', '2x2']),
    (320, 240, False, ['-quality', '85', '-sample', '1x1']),
    (320, 240, False, ['-quality', '75', '-sample', '2x1']),
    (320, 240, False, ['-progressive', '-sample', '2x2']),
    (320, 240, True, ['-quality', '90']),
    (320, 240, False, ['-restart', '1', '-sample', '2x2']),
    (99, 37, False, ['-sample', '2x2']),
    (160, 120, False, ['-optimize']),
    (64, 48, False, []),
    (320, 240, False, ['-quality', '15']),
]

store = Store(sys.argv[1])
for width, height, gray, args in PICTURES:
    jpeg = store.run('cjpeg', args, stdin=picture(width, height, gray))
    store.run('djpeg', ['-pnm'], stdin=jpeg)
