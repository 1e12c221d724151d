#!/usr/bin/env python3
"""Writes the placeholder web interface's binary files into dist/.

Every image, sound, font, WebAssembly module and compressed file of the placeholder is made here
from code, so that the folder holds nothing but our own work and can be rebuilt byte for byte.
Run from the repository root: tools/assetgen/placeholder/make_dist.py
"""
import gzip
import math
import os
import struct
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "dist")


def write(rel, data):
    path = os.path.join(ROOT, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


# --- images -------------------------------------------------------------------------------------

def png(width, height, pixel):
    """An 8-bit RGBA PNG; pixel(x, y) -> (r, g, b, a)."""
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) +
            chunk(b"IEND", b""))


def emblem(size):
    """A ring and an eight-pointed star on a dark disc, the kestrel's-eye mark."""
    c = (size - 1) / 2.0

    def pixel(x, y):
        dx, dy = x - c, y - c
        r = math.hypot(dx, dy) / (size / 2.0)
        a = math.atan2(dy, dx)
        if r > 1.0:
            return (0, 0, 0, 0)
        star = 0.28 + 0.22 * abs(math.cos(4 * a)) ** 6
        if r < star:
            return (240, 196, 92, 255)
        if 0.72 < r < 0.84:
            return (214, 160, 64, 255)
        return (26, 30, 48, 255)

    return png(size, size, pixel)


def plan_tile(width, height):
    """A tiny floor-plan grid for the studio."""
    def pixel(x, y):
        if x % 8 == 0 or y % 8 == 0:
            return (120, 140, 170, 255)
        if width // 3 <= x <= width // 3 + 1 or y == height // 2:
            return (30, 34, 52, 255)
        return (236, 240, 246, 255)
    return png(width, height, pixel)


LOGO_SVG = b"""<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">
<circle cx="32" cy="32" r="31" fill="#1a1e30"/>
<circle cx="32" cy="32" r="25" fill="none" stroke="#d6a040" stroke-width="3"/>
<path d="M32 12 L36 28 L52 32 L36 36 L32 52 L28 36 L12 32 L28 28 Z" fill="#f0c45c"/>
</svg>
"""

# --- sound --------------------------------------------------------------------------------------

def chime(seconds=0.25, rate=22050):
    """A short decaying two-tone chime, 16-bit mono WAV."""
    frames = bytearray()
    n = int(seconds * rate)
    for i in range(n):
        t = i / rate
        env = math.exp(-t * 14)
        v = env * (0.6 * math.sin(2 * math.pi * 880 * t) + 0.3 * math.sin(2 * math.pi * 1320 * t))
        frames += struct.pack("<h", int(v * 32767 * 0.8))
    header = struct.pack("<4sI4s4sIHHIIHH4sI", b"RIFF", 36 + len(frames), b"WAVE", b"fmt ", 16, 1,
                         1, rate, rate * 2, 2, 16, b"data", len(frames))
    return header + bytes(frames)


# --- WebAssembly --------------------------------------------------------------------------------

def wasm_add():
    """(module (func (export "add") (param i32 i32) (result i32) local.get 0 local.get 1 i32.add))"""
    return bytes([
        0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00,              # magic, version 1
        0x01, 0x07, 0x01, 0x60, 0x02, 0x7F, 0x7F, 0x01, 0x7F,        # type: (i32 i32) -> i32
        0x03, 0x02, 0x01, 0x00,                                      # function 0 has type 0
        0x07, 0x07, 0x01, 0x03, 0x61, 0x64, 0x64, 0x00, 0x00,        # export "add" = func 0
        0x0A, 0x09, 0x01, 0x07, 0x00, 0x20, 0x00, 0x20, 0x01, 0x6A, 0x0B,  # body
    ])


# --- font ---------------------------------------------------------------------------------------

def ttf():
    """A minimal TrueType font, "Kestrava Marks": .notdef, space, and the capitals K and V drawn
    as straight-edged outlines, on a 1000-unit em."""
    upm = 1000

    def rect(x0, y0, x1, y1):
        return [(x0, y0), (x0, y1), (x1, y1), (x1, y0)]  # clockwise

    glyphs = [
        # .notdef: a hollow box
        [rect(50, 0, 550, 700), [(100, 50), (500, 50), (500, 650), (100, 650)]],
        [],  # space
        # K
        [rect(80, 0, 200, 700),
         [(200, 330), (520, 700), (660, 700), (320, 330)],
         [(240, 380), (330, 300), (640, 0), (500, 0)]],
        # V
        [[(40, 700), (180, 700), (330, 140), (480, 700), (620, 700), (390, 0), (270, 0)]],
    ]
    advances = [600, 300, 700, 660]
    cmap_chars = {0x20: 1, 0x4B: 2, 0x56: 3}

    def glyf_entry(contours):
        if not contours:
            return b""
        pts = [p for c in contours for p in c]
        xs, ys = [p[0] for p in pts], [p[1] for p in pts]
        out = struct.pack(">hhhhh", len(contours), min(xs), min(ys), max(xs), max(ys))
        end = -1
        for c in contours:
            end += len(c)
            out += struct.pack(">H", end)
        out += struct.pack(">H", 0)  # no instructions
        out += bytes([0x01] * len(pts))  # on-curve, 16-bit signed deltas
        px = 0
        for x, _ in pts:
            out += struct.pack(">h", x - px)
            px = x
        py = 0
        for _, y in pts:
            out += struct.pack(">h", y - py)
            py = y
        if len(out) % 2:
            out += b"\x00"
        return out

    glyf = b""
    loca = []
    for g in glyphs:
        loca.append(len(glyf))
        glyf += glyf_entry(g)
    loca.append(len(glyf))
    all_pts = [p for g in glyphs for c in g for p in c]
    xmin, ymin = min(p[0] for p in all_pts), min(p[1] for p in all_pts)
    xmax, ymax = max(p[0] for p in all_pts), max(p[1] for p in all_pts)

    head = struct.pack(">IIIIHHqqhhhhHHhhh", 0x00010000, 0x00010000, 0, 0x5F0F3CF5, 0x000B, upm,
                       0, 0, xmin, ymin, xmax, ymax, 0, 8, 2, 1, 0)
    hhea = struct.pack(">IhhhHhhhhhhhhhhhH", 0x00010000, 800, -200, 0, max(advances), 0, xmin,
                       max(advances) - xmax, xmax, 1, 0, 0, 0, 0, 0, 0, len(glyphs))
    maxp = struct.pack(">IHHHHHHHHHHHHHH", 0x00010000, len(glyphs), 16, 3, 0, 0, 2, 0, 0, 0, 0,
                       0, 0, 0, 0)
    hmtx = b"".join(struct.pack(">Hh", adv, 0) for adv in advances)
    loca_t = b"".join(struct.pack(">I", o) for o in loca)

    # cmap: format 4 for the three characters, one segment each plus the 0xFFFF end.
    codes = sorted(cmap_chars)
    seg = len(codes) + 1
    ends = codes + [0xFFFF]
    starts = codes + [0xFFFF]
    deltas = [(cmap_chars[c] - c) & 0xFFFF for c in codes] + [1]
    search = 2 ** int(math.floor(math.log2(seg)))
    sub = struct.pack(">HHHHHHH", 4, 0, 0, seg * 2, search * 2, int(math.log2(search)),
                      seg * 2 - search * 2)
    sub += b"".join(struct.pack(">H", e) for e in ends) + b"\x00\x00"
    sub += b"".join(struct.pack(">H", s) for s in starts)
    sub += b"".join(struct.pack(">H", d) for d in deltas)
    sub += b"".join(struct.pack(">H", 0) for _ in range(seg))
    sub = sub[:2] + struct.pack(">H", len(sub)) + sub[4:]
    cmap = struct.pack(">HHHHI", 0, 1, 3, 1, 12) + sub

    names = {1: "Kestrava Marks", 2: "Regular", 3: "Kestrava Marks Regular",
             4: "Kestrava Marks Regular", 5: "Version 1.000", 6: "KestravaMarks-Regular"}
    records, strings = b"", b""
    for nid, text in names.items():
        enc = text.encode("utf-16-be")
        records += struct.pack(">HHHHHH", 3, 1, 0x409, nid, len(enc), len(strings))
        strings += enc
    name = struct.pack(">HHH", 0, len(names), 6 + 12 * len(names)) + records + strings

    os2 = struct.pack(">HhHHHhhhhhhhhhhh", 4, 500, 400, 5, 0, 650, 600, 0, 75, 650, 600, 0, 350,
                      50, 300, 0)
    os2 += bytes(10)  # PANOSE
    os2 += struct.pack(">IIII", 1, 0, 0, 0)  # Unicode ranges: Basic Latin
    os2 += b"NONE" + struct.pack(">HHH", 0x40, 0x20, 0x56)
    os2 += struct.pack(">hhhHH", 800, -200, 0, 800, 200)
    os2 += struct.pack(">II", 1, 0)  # code page ranges: Latin 1
    os2 += struct.pack(">hhHHH", 500, 700, 0, 0x20, 0)
    post = struct.pack(">IIhhIIIII", 0x00030000, 0, -100, 50, 0, 0, 0, 0, 0)

    tables = {b"OS/2": os2, b"cmap": cmap, b"glyf": glyf, b"head": head, b"hhea": hhea,
              b"hmtx": hmtx, b"loca": loca_t, b"maxp": maxp, b"name": name, b"post": post}

    def checksum(data):
        data += b"\x00" * (-len(data) % 4)
        return sum(struct.unpack(">%dI" % (len(data) // 4), data)) & 0xFFFFFFFF

    tags = sorted(tables)
    n = len(tags)
    es = int(math.floor(math.log2(n)))
    header = struct.pack(">IHHHH", 0x00010000, n, (2 ** es) * 16, es, n * 16 - (2 ** es) * 16)
    offset = 12 + 16 * n
    directory, body = b"", b""
    for tag in tags:
        data = tables[tag]
        directory += struct.pack(">4sIII", tag, checksum(data), offset + len(body), len(data))
        body += data + b"\x00" * (-len(data) % 4)
    font = bytearray(header + directory + body)
    # head.checkSumAdjustment makes the whole file sum to 0xB1B0AFBA.
    head_at = offset + body.index(head)
    adjust = (0xB1B0AFBA - checksum(bytes(font))) & 0xFFFFFFFF
    font[head_at + 8:head_at + 12] = struct.pack(">I", adjust)
    return bytes(font)


# --- compressed data ----------------------------------------------------------------------------

GLOSSARY = "\n".join(
    "%s\t%s" % pair for pair in [
        ("site", "the plot of land a plan describes"),
        ("building", "one structure on a site"),
        ("level", "one storey of a building"),
        ("space", "a room or open area on a level"),
        ("wall", "a straight run between two points"),
        ("opening", "a door or window in a wall"),
    ]) + "\n"


def gz(data):
    return gzip.compress(data, compresslevel=9, mtime=0)


def main():
    write("logo.svg", LOGO_SVG)
    write("logo-32.png", emblem(32))
    write("logo-128.png", emblem(128))
    write("assets/chime.wav", chime())
    write("assets/add.wasm", wasm_add())
    write("assets/kestrava-marks.ttf", ttf())
    write("studio/plan-tile.png", plan_tile(48, 32))
    write("studio/step.wav", chime(0.12, 16000))
    write("data/glossary.tsv.gz", gz(GLOSSARY.encode()))


if __name__ == "__main__":
    main()
