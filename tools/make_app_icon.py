#!/usr/bin/env python3
"""Draws the tool's application icon (resource 128): a flash chip with pins on
both sides and an orange arrow burning down into it. Writes a 16x16, 32x32 and
48x48 32-bit icon file; the output is the same byte for byte on every run.

Usage: tools/make_app_icon.py [output.ico]   (default: resources/varnok_burn.ico)
"""
import os
import struct
import sys

SIZES = (16, 32, 48)
SAMPLES = 4  # samples per pixel edge for the anti-aliased edges

# Colours (R, G, B) of the tool's own display: dark blue, orange, dark green.
BODY = (0x1A, 0x2A, 0x7F)
BODY_EDGE = (0x0C, 0x14, 0x46)
PIN = (0xB8, 0xBE, 0xC8)
ARROW = (0xFF, 0x5E, 0x13)
NOTCH = (0x00, 0x7F, 0x00)


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if not (x0 <= x < x1 and y0 <= y < y1):
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_arrow(x, y):
    # Shaft and head of a down-pointing arrow, in unit coordinates.
    if 0.43 <= x < 0.57 and 0.18 <= y < 0.50:
        return True
    if 0.46 <= y < 0.76:
        half = 0.24 * (0.76 - y) / 0.30
        return abs(x - 0.5) <= half
    return False


def shade(x, y):
    """Colour at a point of the unit square, or None for transparent."""
    if in_arrow(x, y):
        return ARROW
    if in_round_rect(x, y, 0.20, 0.12, 0.80, 0.88, 0.07):
        if in_round_rect(x, y, 0.245, 0.165, 0.755, 0.835, 0.04):
            # Pin-one mark in the lower left corner.
            if (x - 0.33) ** 2 + (y - 0.75) ** 2 <= 0.045 ** 2:
                return NOTCH
            return BODY
        return BODY_EDGE
    for i in range(4):
        py = 0.20 + i * 0.17
        if py <= y < py + 0.09 and (0.06 <= x < 0.20 or 0.80 <= x < 0.94):
            return PIN
    return None


def render(size):
    """Rows of (r, g, b, a), top row first."""
    rows = []
    n = SAMPLES * SAMPLES
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0, 0, 0]
            hits = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shade((px + (sx + 0.5) / SAMPLES) / size, (py + (sy + 0.5) / SAMPLES) / size)
                    if c is not None:
                        hits += 1
                        for k in range(3):
                            acc[k] += c[k]
            if hits == 0:
                row.append((0, 0, 0, 0))
            else:
                row.append(tuple(round(acc[k] / hits) for k in range(3)) + (round(255 * hits / n),))
        rows.append(row)
    return rows


def bitmap(size):
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        for r, g, b, a in row:
            pixels += bytes((b, g, r, a))
    # AND mask: 1 bit per pixel, rows padded to 32 bits; set where fully transparent.
    stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    return header + bytes(pixels) + bytes(mask)


def icon():
    images = [bitmap(s) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(SIZES)))
    offset = 6 + 16 * len(SIZES)
    for size, data in zip(SIZES, images):
        out += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    for data in images:
        out += data
    return bytes(out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "resources", "varnok_burn.ico")
    with open(path, "wb") as f:
        f.write(icon())
    print(path)


if __name__ == "__main__":
    main()
