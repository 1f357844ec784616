#!/usr/bin/env python3
"""Draws the program's icon group (16, 24, 32, 48, 64 and 256 pixels, 32-bit) as an .ico file.

Usage: generate_app_icon.py OUT_ICO

The picture: a white outlined microphone on a rounded teal square, anti-aliased by supersampling.
Every image is stored as a 32-bit DIB with its AND mask, which every Windows version reads.
Output is deterministic.
"""
import math
import struct
import sys

SIZES = [16, 24, 32, 48, 64, 256]
BACKGROUND = (13, 116, 128)
GLYPH = (255, 255, 255)


def segment_distance(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy
    t = 0.0 if length2 == 0 else max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / length2))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_square(x, y):
    # Rounded square filling the 32-unit canvas with a 1-unit margin and 7-unit corners.
    cx = min(max(x, 8.0), 24.0)
    cy = min(max(y, 8.0), 24.0)
    return math.hypot(x - cx, y - cy) <= 7.0


def in_glyph(x, y):
    half = 1.1
    if abs(segment_distance(x, y, 16, 10, 16, 13.5) - 4.0) <= half:
        return True
    if y >= 13.5 and abs(math.hypot(x - 16, y - 13.5) - 7.5) <= half:
        return True
    if segment_distance(x, y, 8.5, 11, 8.5, 13.5) <= half or segment_distance(x, y, 23.5, 11, 23.5, 13.5) <= half:
        return True
    return segment_distance(x, y, 16, 21, 16, 25) <= half or segment_distance(x, y, 11.5, 25.5, 20.5, 25.5) <= half


def draw(size):
    sub = 3 if size >= 256 else (4 if size >= 64 else 6)
    pixels = []  # rows top to bottom, BGRA
    for py in range(size):
        row = []
        for px in range(size):
            square = glyph = 0
            for sy in range(sub):
                for sx in range(sub):
                    x = (px + (sx + 0.5) / sub) * 32.0 / size
                    y = (py + (sy + 0.5) / sub) * 32.0 / size
                    if in_square(x, y):
                        square += 1
                        if in_glyph(x, y):
                            glyph += 1
            n = sub * sub
            alpha = (square * 255 + n // 2) // n
            if alpha == 0:
                row.append((0, 0, 0, 0))
                continue
            g = glyph / square
            rgb = [round(BACKGROUND[i] * (1 - g) + GLYPH[i] * g) for i in range(3)]
            row.append((rgb[2], rgb[1], rgb[0], alpha))
        pixels.append(row)
    return pixels


def dib(size, pixels):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    xor = b"".join(bytes(c for px in pixels[y] for c in px) for y in reversed(range(size)))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for y in reversed(range(size)):
        row = bytearray(mask_stride)
        for x in range(size):
            if pixels[y][x][3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        mask += row
    return header + xor + bytes(mask)


def main():
    images = [dib(s, draw(s)) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, data in zip(SIZES, images):
        dimension = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", dimension, dimension, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
