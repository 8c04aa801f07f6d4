#!/usr/bin/env python3
"""Writes veldmark.ico: one 16x16 image, 32-bit with alpha, drawn from the text grid below.

A map sheet with a grid of meridians and parallels, a river, and a red tie-point marker.
Run it after changing the drawing; the .ico it writes is committed beside it.
"""
import os
import struct

PALETTE = {
    ".": (0, 0, 0, 0),
    "k": (0x2B, 0x34, 0x3E, 0xFF),  # sheet border
    "p": (0xF6, 0xEE, 0xD6, 0xFF),  # paper
    "l": (0xC9, 0xBE, 0xA0, 0xFF),  # grid line
    "g": (0x8C, 0xC0, 0x6E, 0xFF),  # land
    "b": (0x3D, 0x85, 0xC6, 0xFF),  # river
    "r": (0xD0, 0x1E, 0x1E, 0xFF),  # tie-point marker
    "w": (0xFF, 0xFF, 0xFF, 0xFF),  # marker's centre
}

DRAWING = [
    "kkkkkkkkkkkkkkkk",
    "kppplpppplpppbpk",
    "kpgglggpplppbbpk",
    "kpgggrrrplpbbppk",
    "kllllrwrlbbllllk",
    "kpgggrrrpbbppppk",
    "kppglgrppbbgpppk",
    "kppplpprbbggpppk",
    "kppplppbbgggpppk",
    "kllllllbbllllllk",
    "kppplpbbgglggppk",
    "kppplpbbggglgggk",
    "kpppplbbppplgggk",
    "kllllbbllllllllk",
    "kpppbbpplppplppk",
    "kkkkkkkkkkkkkkkk",
]


def icon_bytes():
    size = 16
    assert len(DRAWING) == size and all(len(row) == size for row in DRAWING)
    # The image is a DIB whose height counts the colour rows and the AND mask together,
    # stored bottom row first.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(DRAWING):
        bits = 0
        for x, ch in enumerate(row):
            r, g, b, a = PALETTE[ch]
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits |= 0x8000 >> x
        mask += struct.pack(">H", bits) + b"\0\0"  # rows padded to 32 bits
    image = header + bytes(pixels) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(image), 6 + 16)
    return directory + entry + image


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "veldmark.ico")
    with open(out, "wb") as f:
        f.write(icon_bytes())
