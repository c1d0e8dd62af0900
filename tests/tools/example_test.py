#!/usr/bin/python3
"""Runs examples/host.c's program (or, with --linked, examples/linked.c's) on a generated
indexed PNG file and checks what it prints and the file it writes back.

Usage: example_test.py HOST LIBRARY
       example_test.py --linked LINKED
"""
import os
import subprocess
import sys
import tempfile

import fixtures as fx


PALETTE = [(i * 3 % 256, 255 - i, i) for i in range(40)]
ROWS = [[(x + 2 * y) % 40 for x in range(13)] for y in range(6)]


def check_written(written):
    with open(written, "rb") as f:
        width, height, depth, ctype, got_palette, got_rows = fx.decode_png(f.read())
    assert (width, height, depth, ctype) == (13, 6, 8, fx.PALETTE)
    assert got_palette[:40] == PALETTE and got_rows == ROWS


def check_linked(linked, folder, source, written):
    result = subprocess.run([linked, source, written], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "13 x 6, 8 bits per pixel\n", result.stdout
    check_written(written)
    missing = subprocess.run([linked, os.path.join(folder, "missing.png"), written],
                             capture_output=True, text=True)
    assert missing.returncode == 1 and "outcome code 1" in missing.stderr, missing.stderr


def main():
    with tempfile.TemporaryDirectory() as folder:
        source = os.path.join(folder, "in.png")
        written = os.path.join(folder, "out.png")
        with open(source, "wb") as f:
            f.write(fx.encode_png(13, 6, 8, fx.PALETTE, ROWS, PALETTE))
        if sys.argv[1] == "--linked":
            check_linked(sys.argv[2], folder, source, written)
            print("linked example: passed")
            return
        host, library = sys.argv[1:3]
        result = subprocess.run([host, library, source, written], capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        header = "biSize 40, biWidth 13, biHeight 6, biPlanes 1, biBitCount 8, biCompression 0"
        assert result.stdout.splitlines() == [
            "module: .PNG files, version 0x0100",
            f"information: {header}, biSizeImage 0, biClrUsed 256",
            f"read: {header}, biSizeImage {16 * 6}, biClrUsed 256",
            f"written: {written}",
        ], result.stdout
        check_written(written)
        missing = subprocess.run([host, library, os.path.join(folder, "missing.png"), written],
                                 capture_output=True, text=True)
        assert missing.returncode == 1 and "outcome code 1" in missing.stderr, missing.stderr
    print("example: passed")


if __name__ == "__main__":
    main()
