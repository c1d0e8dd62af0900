#!/usr/bin/python3
"""Runs examples/host.c's program on a generated indexed PNG file and checks what it
prints and the file it writes back.

Usage: example_test.py HOST LIBRARY
"""
import os
import subprocess
import sys
import tempfile

import fixtures as fx


def main():
    host, library = sys.argv[1:3]
    palette = [(i * 3 % 256, 255 - i, i) for i in range(40)]
    rows = [[(x + 2 * y) % 40 for x in range(13)] for y in range(6)]
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "in.png")
        written = os.path.join(folder, "out.png")
        with open(source, "wb") as f:
            f.write(fx.encode_png(13, 6, 8, fx.PALETTE, rows, palette))
        result = subprocess.run([host, library, source, written], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        header = "biSize 40, biWidth 13, biHeight 6, biPlanes 1, biBitCount 8, biCompression 0"
        assert result.stdout.splitlines() == [
            "module: .PNG files, version 0x0100",
            f"information: {header}, biSizeImage 0, biClrUsed 256",
            f"read: {header}, biSizeImage {16 * 6}, biClrUsed 256",
            f"written: {written}",
        ], result.stdout
        with open(written, "rb") as f:
            width, height, depth, ctype, got_palette, got_rows = fx.decode_png(f.read())
        assert (width, height, depth, ctype) == (13, 6, 8, fx.PALETTE)
        assert got_palette[:40] == palette and got_rows == rows
        missing = subprocess.run([host, library, os.path.join(folder, "missing.png"), written],
                                 capture_output=True, text=True)
        assert missing.returncode == 1 and "outcome code 1" in missing.stderr, missing.stderr
    print("example: passed")


if __name__ == "__main__":
    main()
