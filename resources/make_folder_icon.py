#!/usr/bin/env python3
"""Draws the sync folder's icon, zelvo-folder.png: a 128x128 RGBA PNG with a
transparent background, a folder, and the badge (a green disc with a white
check mark) on its lower right. Each pixel is the average of 4x4 samples, so
the edges are smooth. Usage: make_folder_icon.py OUTPUT"""
import math
import os
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4


def rounded_rect(x, y, x0, y0, x1, y1, r):
    """Inside test of a rectangle with corners rounded by r."""
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return x0 <= x <= x1 and y0 <= y <= y1 and (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def near_segment(x, y, ax, ay, bx, by, w):
    """Within w of the segment a-b."""
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= w * w


# Layers from back to front: (inside test, RGB).
BADGE_X, BADGE_Y, BADGE_R = 94.0, 92.0, 28.0
LAYERS = [
    (lambda x, y: rounded_rect(x, y, 8, 18, 56, 40, 6), (0x2F, 0x6F, 0xC8)),     # tab
    (lambda x, y: rounded_rect(x, y, 8, 28, 120, 108, 8), (0x2F, 0x6F, 0xC8)),   # back
    (lambda x, y: rounded_rect(x, y, 8, 40, 120, 108, 8), (0x4C, 0x95, 0xE8)),   # front
    (lambda x, y: math.hypot(x - BADGE_X, y - BADGE_Y) <= BADGE_R, (0xFF, 0xFF, 0xFF)),  # ring
    (lambda x, y: math.hypot(x - BADGE_X, y - BADGE_Y) <= BADGE_R - 4, (0x22, 0xA0, 0x55)),  # disc
    (lambda x, y: near_segment(x, y, 81, 93, 90, 102, 4) or near_segment(x, y, 90, 102, 107, 83, 4),
     (0xFF, 0xFF, 0xFF)),                                                          # check mark
]


def pixel(px, py):
    """Premultiplied average over the samples, back to straight RGBA."""
    acc = [0.0, 0.0, 0.0, 0.0]
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            colour = None
            for inside, rgb in LAYERS:
                if inside(x, y):
                    colour = rgb
            if colour:
                acc[0] += colour[0]
                acc[1] += colour[1]
                acc[2] += colour[2]
                acc[3] += 1
    n = SAMPLES * SAMPLES
    if acc[3] == 0:
        return (0, 0, 0, 0)
    return (round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(255 * acc[3] / n))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def main():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = (b"\x89PNG\r\n\x1a\n"
           + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(bytes(rows), 9))
           + chunk(b"IEND", b""))
    with open(sys.argv[1] + ".tmp", "wb") as f:
        f.write(png)
    os.replace(sys.argv[1] + ".tmp", sys.argv[1])


if __name__ == "__main__":
    main()
