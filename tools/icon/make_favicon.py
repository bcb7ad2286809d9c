#!/usr/bin/env python3
"""Draws static/favicon.ico: three lines of verse in the paper colour on a
rounded tile of the accent colour, both read from static/styles.css, at 16
and 32 pixels (32-bit BMP images, the form every browser reads in an ICO).
Run it again after a change of the stylesheet's palette:

    python3 tools/icon/make_favicon.py [output]
"""

import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
STATIC = os.path.join(HERE, "..", "..", "static")


def palette_colour(name):
    css = open(os.path.join(STATIC, "styles.css")).read()
    digits = re.search(r"--%s:\s*#([0-9a-fA-F]{6});" % name, css).group(1)
    return tuple(int(digits[i:i + 2], 16) for i in (0, 2, 4))


ACCENT = palette_colour("accent")
PAPER = palette_colour("paper")

# Per size: corner radius of the tile, and each bar as (x0, y0, x1, y1),
# snapped to whole pixels so the small icon stays sharp.
DESIGNS = {
    16: (3, [(3, 4, 13, 6), (3, 7, 10, 9), (3, 10, 12, 12)]),
    32: (6, [(7, 8, 25, 12), (7, 14, 19, 18), (7, 20, 23, 24)]),
}
SAMPLES = 8  # per pixel and axis, for the anti-aliased corners and caps


def inside_rounded(px, py, x0, y0, x1, y1, r):
    cx = min(max(px, x0 + r), x1 - r)
    cy = min(max(py, y0 + r), y1 - r)
    return (px - cx) ** 2 + (py - cy) ** 2 <= r * r


def draw(size):
    radius, bars = DESIGNS[size]
    pixels = []  # rows top to bottom, each a list of (r, g, b, a)
    for y in range(size):
        row = []
        for x in range(size):
            tile = bar = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    px = x + (sx + 0.5) / SAMPLES
                    py = y + (sy + 0.5) / SAMPLES
                    if inside_rounded(px, py, 0, 0, size, size, radius):
                        tile += 1
                        cap = (bars[0][3] - bars[0][1]) / 2
                        if any(inside_rounded(px, py, *b, cap) for b in bars):
                            bar += 1
            n = SAMPLES * SAMPLES
            if tile == 0:
                row.append((0, 0, 0, 0))
                continue
            # Bars lie inside the tile: mix them over the accent, then let
            # the tile's coverage set the alpha.
            t = bar / tile
            rgb = tuple(round(a * (1 - t) + p * t) for a, p in zip(ACCENT, PAPER))
            row.append(rgb + (round(255 * tile / n),))
        pixels.append(row)
    return pixels


def bmp_image(pixels):
    size = len(pixels)
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes((b, g, r, a)) for row in reversed(pixels) for (r, g, b, a) in row)
    mask_row = ((size + 31) // 32) * 4  # 1 bit a pixel, rows padded to 4 bytes
    return header + colour + bytes(mask_row * size)


def ico(sizes):
    images = [bmp_image(draw(s)) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(STATIC, "favicon.ico")
    with open(target, "wb") as f:
        f.write(ico([16, 32]))
