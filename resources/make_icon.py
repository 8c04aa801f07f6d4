#!/usr/bin/env python3
"""Writes the program's icons, all drawn from the one 16x16 text grid below.

A map sheet with a grid of meridians and parallels, a river, and a red tie-point marker.

- resources/veldmark.ico: the executable's own icon, one 16x16 image, 32-bit with alpha.
- packaging/veldmark-setup.ico: the installer's icon for its shortcuts and its Add/Remove
  Programs entry, at 16, 32, 48 and 256 pixels, so that Windows need not blow up the 16x16
  one (which it does by smoothing, and the lines of the map go soft).
- packaging/icons/hicolor/NxN/apps/veldmark.png: the Linux menu's icon at the theme's sizes.

The larger sizes are the grid scaled up by whole numbers, each cell a square of pixels, so
they stay as sharp as the drawing. Run it after changing the drawing; the files it writes are
committed, so that a build needs no Python for them. With --check it writes nothing and fails
when a committed file is not what the drawing gives.
"""
import os
import struct
import sys
import zlib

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


# Sizes of the Linux menu icons; 16, 32 and 48 are those menus and launchers ask for, the
# larger ones serve application grids and "Open with" lists on high-resolution screens.
HICOLOR_SIZES = (16, 32, 48, 64, 128, 256)
SETUP_SIZES = (16, 32, 48, 256)


def rgba_rows(size):
    """The drawing at size x size pixels (a whole multiple of 16), top row first."""
    scale = size // len(DRAWING)
    assert scale * len(DRAWING) == size
    rows = []
    for row in DRAWING:
        line = [PALETTE[ch] for ch in row for _ in range(scale)]
        rows.extend([line] * scale)
    return rows


def dib_image(size):
    """One icon image as a DIB: 32-bit colour rows and the AND mask, bottom row first; its
    height counts the colour rows and the mask together."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytearray()
    mask = bytearray()
    stride = (size + 31) // 32 * 4  # mask rows are padded to 32 bits
    for row in reversed(rgba_rows(size)):
        bits = bytearray(stride)
        for x, (r, g, b, a) in enumerate(row):
            pixels += bytes((b, g, r, a))
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + bytes(pixels) + bytes(mask)


def png_image(size):
    """The drawing as a PNG: 8-bit RGBA, no time or text chunks, so the bytes repeat."""
    raw = b"".join(b"\0" + bytes(c for px in row for c in px) for row in rgba_rows(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico_bytes(sizes):
    """An .ico holding the drawing at each size; 256 is stored as PNG, as Windows expects."""
    images = [png_image(size) if size >= 256 else dib_image(size) for size in sizes]
    directory = struct.pack("<HHH", 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for size, image in zip(sizes, images):
        # A width or height of 256 is written as 0.
        directory += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(image),
                                 offset)
        offset += len(image)
    return directory + b"".join(images)


def outputs(top):
    files = {os.path.join(top, "resources", "veldmark.ico"): ico_bytes((16,)),
             os.path.join(top, "packaging", "veldmark-setup.ico"): ico_bytes(SETUP_SIZES)}
    for size in HICOLOR_SIZES:
        name = os.path.join(top, "packaging", "icons", "hicolor", "%dx%d" % (size, size),
                            "apps", "veldmark.png")
        files[name] = png_image(size)
    return files


def main(argv):
    top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    check = argv[1:] == ["--check"]
    if argv[1:] and not check:
        sys.exit("usage: make_icon.py [--check]")
    stale = []
    for path, data in outputs(top).items():
        if check:
            try:
                with open(path, "rb") as f:
                    same = f.read() == data
            except OSError:
                same = False
            if not same:
                stale.append(os.path.relpath(path, top))
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(data)
    if stale:
        sys.exit("not what resources/make_icon.py draws: " + ", ".join(stale))


if __name__ == "__main__":
    main(sys.argv)
