#!/usr/bin/python3
"""Writes a sample PNG file: a 192 x 128 truecolour gradient with an alpha channel that
fades towards the bottom right, so that its read shows the compositing over black.

Usage: make-sample.py OUT.png
"""
import struct
import sys
import zlib

WIDTH, HEIGHT = 192, 128


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def main():
    raw = bytearray()
    for y in range(HEIGHT):
        raw.append(0)  # filter: none
        for x in range(WIDTH):
            alpha = 255 - (x + y) * 255 // (WIDTH + HEIGHT)
            raw += bytes((x * 255 // WIDTH, y * 255 // HEIGHT, 160, alpha))
    png = (b"\x89PNG\r\n\x1a\n" +
           chunk(b"IHDR", struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)) +
           chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))
    with open(sys.argv[1], "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
