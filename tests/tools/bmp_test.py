#!/usr/bin/python3
"""Tests of the BMP files `kvtpng write` and `kvtpng convert` read: the flavours that
ImageMagick and Pillow write (tests/data/bmp, with the blocks an independent decoder gave
for them), alpha over black as the module's PNG read composites it, and damaged files.

Usage: bmp_test.py KVTPNG [unittest arguments]   (KVTPNG: path of the tool)
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import fixtures as fx

KVTPNG = None
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "bmp")
FORMAT = "Corrupted or badly formed file"
MEMORY = "Error allocating memory"


def run(*args):
    return subprocess.run([KVTPNG, *args], capture_output=True, text=True, timeout=120)


def expected_fixtures():
    with open(os.path.join(DATA, "expected.json")) as f:
        return json.load(f)


def bmp(width, height, bits, compression, pixels, table=b"", info_size=40, masks=None,
        masks_after=False, used=0, size_image=0, **override):
    """A BMP file around the stored bytes `pixels`; `override` replaces bfSize or
    bfOffBits."""
    info = struct.pack("<IiiHHIIiiII", info_size, width, height, 1, bits, compression, size_image,
                       0, 0, used, 0)
    extra = b""
    if masks is not None:
        packed = struct.pack("<4I", *masks)
        if masks_after:
            extra = packed[:12]
        else:
            info += packed
    info = info[:info_size] + b"\x00" * (info_size - len(info))
    offset = 14 + info_size + len(extra) + len(table)
    fields = dict(bfSize=offset + len(pixels), bfOffBits=offset)
    fields.update(override)
    head = struct.pack("<2sIHHI", b"BM", fields["bfSize"], 0, 0, fields["bfOffBits"])
    return head + info + extra + table + pixels


GREYS = b"".join(bytes((i, i, i, 0)) for i in range(16))


def rle8(width, height, stream, **kwargs):
    return bmp(width, height, 8, 1, bytes(stream), GREYS, used=16, **kwargs)


def rle4(width, height, stream, **kwargs):
    return bmp(width, height, 4, 2, bytes(stream), GREYS, used=16, **kwargs)


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvtpng-bmp-test-")
        self.addCleanup(shutil.rmtree, self.dir)

    def path(self, name):
        return os.path.join(self.dir, name)

    def put(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def get(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assertPngHolds(self, png, expected):
        """The PNG file the tool wrote holds the block `expected` describes."""
        w, h, depth, ctype, palette, rows = fx.decode_png(png)
        self.assertEqual((w, h), (expected["width"], expected["height"]))
        want_rows = [list(bytes.fromhex(row)) for row in expected["rows"]]
        if expected["bits"] == 24:
            self.assertEqual((depth, ctype), (8, fx.RGB))
        else:
            self.assertEqual((depth, ctype), (expected["bits"], fx.PALETTE))
            want = [tuple(entry) for entry in expected["palette"]]
            self.assertEqual(palette[:len(want)], want)
            # The entries the file does not give are black.
            self.assertEqual(palette[len(want):], [(0, 0, 0)] * (2 ** depth - len(want)))
        self.assertEqual(rows, want_rows)


class Flavours(Folder):
    def test_each_fixture_becomes_the_block_an_independent_decoder_gives(self):
        fixtures = expected_fixtures()
        self.assertTrue(fixtures)
        for expected in fixtures:
            with self.subTest(expected["file"], made=expected["made"]):
                out = self.path(expected["file"] + ".png")
                result = run("write", os.path.join(DATA, expected["file"]), out)
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertPngHolds(self.get(out), expected)

    def test_convert_reads_the_same_flavours(self):
        fixtures = expected_fixtures()
        names = []
        for expected in fixtures:
            names.append(self.put(expected["file"], open(os.path.join(DATA, expected["file"]),
                                                         "rb").read()))
        result = run("convert", "-j", "3", *names)
        self.assertEqual((result.returncode, result.stderr),
                         (0, f"kvtpng: {len(names)} files converted, 0 skipped, 0 failed\n"))
        for expected in fixtures:
            with self.subTest(expected["file"]):
                self.assertPngHolds(self.get(expected["file"][:-4] + ".png"), expected)

    def test_alpha_is_composited_over_black_as_the_png_read_does(self):
        """Every colour value with every alpha value, from a 32-bit bit-field BMP file and
        from an RGBA PNG file: the tool's block and the module's read agree."""
        width, height = 256, 256
        pixels = [[(c, 255 - c, (c * 7) & 255, a) for c in range(width)] for a in range(height)]
        png = self.put("rgba.png", fx.encode_png(width, height, 8, fx.RGBA,
                                                 [[s for p in row for s in p] for row in pixels]))
        self.assertEqual(run("read", png, self.path("read.bmp")).returncode, 0)
        _, _, read_rows = fx.parse_bmp(self.get("read.bmp"))
        stored = b"".join(bytes((b, g, r, a)) for row in reversed(pixels) for r, g, b, a in row)
        for size in (56, 108, 124):
            with self.subTest(header=size):
                data = bmp(width, height, 32, 3, stored, info_size=size,
                           masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000))
                result = run("write", self.put("alpha.bmp", data), self.path("alpha.png"))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                _, _, _, _, _, rows = fx.decode_png(self.get("alpha.png"))
                bgr = [bytes(v for i in range(0, len(row), 3) for v in row[i:i + 3][::-1])
                       for row in rows]
                self.assertEqual(bgr, [row[:3 * width] for row in read_rows])

    def test_the_fourth_byte_is_no_alpha_without_an_alpha_mask(self):
        stored = bytes((10, 20, 30, 0, 40, 50, 60, 7))
        cases = {
            "compression 0, 124-byte header": bmp(2, 1, 32, 0, stored, info_size=124,
                                                  masks=(0xFF0000, 0xFF00, 0xFF, 0xFF000000)),
            "bit fields after a 40-byte header": bmp(2, 1, 32, 3, stored,
                                                     masks=(0xFF0000, 0xFF00, 0xFF, 0), masks_after=True),
        }
        for name, data in cases.items():
            with self.subTest(name):
                result = run("write", self.put("x.bmp", data), self.path("x.png"))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                self.assertEqual(fx.decode_png(self.get("x.png"))[5], [[30, 20, 10, 60, 50, 40]])


class Damaged(Folder):
    def test_damaged_files_are_refused_with_the_reason(self):
        pixels16 = b"\x00" * 8
        cases = [
            # name, file, outcome text, detail that starts the reason
            ("a run past the stored row", rle8(13, 2, [17, 1]), FORMAT,
             "a run of 17 pixels from x = 0 passes the end of row 0 (13 pixels, 16 with"),
            ("a run past the padding", rle8(13, 2, [13, 1, 4, 1]), FORMAT,
             "a run of 4 pixels from x = 13 passes the end of row 0"),
            ("a literal run past the row", rle8(3, 2, [0, 5, 1, 2, 3, 4, 5, 0]), FORMAT,
             "a run of 5 pixels from x = 0 passes the end of row 0"),
            ("a 4-bit run past the row", rle4(3, 1, [9, 0x12]), FORMAT,
             "a run of 9 pixels from x = 0 passes the end of row 0 (3 pixels, 8 with"),
            ("a run after the last row", rle8(2, 1, [2, 1, 0, 0, 1, 1]), FORMAT,
             "a run of 1 pixels after the last row of the image"),
            ("an end of line after the last row", rle8(2, 1, [0, 0, 0, 0]), FORMAT,
             "an end of line after the last row of the image"),
            ("a delta past the row", rle8(4, 2, [0, 2, 5, 0]), FORMAT,
             "a delta of 5 right and 0 up from x = 0 of row 0 passes the image (4 x 2)"),
            ("a delta past the image", rle8(4, 2, [0, 2, 0, 3]), FORMAT,
             "a delta of 0 right and 3 up"),
            ("data that stops mid-image", rle8(4, 2, [4, 1, 0, 0]), FORMAT,
             "the run-length data ends at row 1 of 2, before its end-of-bitmap mark"),
            ("data that stops inside a literal run", rle8(4, 2, [0, 4, 1, 2]), FORMAT,
             "the run-length data ends inside a run of pixels"),
            ("data that stops inside a delta", rle8(4, 2, [0, 2, 1]), FORMAT,
             "the run-length data ends inside a delta"),
            ("a run-length size field past the file", rle8(2, 1, [2, 1, 0, 1], size_image=5), FORMAT,
             "the image size field says 5 bytes, the rows have 4"),
            ("8-bit runs at 4 bits", bmp(2, 1, 4, 1, b"\x00\x01", GREYS, used=16), FORMAT,
             "8-bit run-length compression at 4 bits per pixel"),
            ("4-bit runs at 8 bits", bmp(2, 1, 8, 2, b"\x00\x01", GREYS, used=16), FORMAT,
             "4-bit run-length compression at 8 bits per pixel"),
            ("bit fields at 8 bits", bmp(2, 1, 8, 3, b"\x00" * 4, masks=(1, 2, 4, 0),
                                         masks_after=True), FORMAT, "bit fields at 8 bits per pixel"),
            ("a mask of two runs", bmp(2, 2, 16, 3, pixels16, info_size=124,
                                       masks=(0xF0F0, 0x0F00, 0x000F, 0)), FORMAT,
             "the red mask 0x0000F0F0 is not one run of bits within a pixel of 16 bits"),
            ("a mask past the pixel", bmp(2, 2, 16, 3, pixels16, info_size=124,
                                          masks=(0x1F0000, 0x07E0, 0x001F, 0)), FORMAT,
             "the red mask 0x001F0000 is not one run of bits within a pixel of 16 bits"),
            ("an empty mask", bmp(2, 2, 16, 3, pixels16, info_size=124, masks=(0xF800, 0, 0x1F, 0)),
             FORMAT, "the green mask is empty"),
            ("overlapping masks", bmp(2, 2, 16, 3, pixels16, info_size=124,
                                      masks=(0xF800, 0x0FE0, 0x001F, 0)), FORMAT,
             "the red and green masks overlap"),
            ("an alpha mask over a colour", bmp(2, 2, 32, 3, b"\x00" * 16, info_size=124,
                                                masks=(0xFF0000, 0xFF00, 0xFF, 0x0F)), FORMAT,
             "the blue and alpha masks overlap"),
            ("masks past the end of the file", bmp(1, 1, 16, 3, b"", masks=(1, 2, 4, 0),
                                                   masks_after=True, bfSize=58)[:58], FORMAT,
             "the file ends inside its bit fields"),
            ("16-bit rows past the end", bmp(3, 4, 16, 0, b"\x00" * 31), FORMAT,
             "3 x 4 pixels need more than the 31 bytes"),
            ("top-down rows past the end", bmp(3, -4, 32, 0, b"\x00" * 47), FORMAT,
             "3 x 4 pixels need more than the 47 bytes"),
            ("the largest width and height, uncompressed",
             bmp(0x7FFFFFFF, 0x7FFFFFFF, 32, 0, b"\x00" * 4), FORMAT,
             "2147483647 x 2147483647 pixels need more than the 4 bytes"),
            ("the most negative height", bmp(1, -0x80000000, 24, 0, b"\x00" * 4), FORMAT,
             "an image of 1 x -2147483648 pixels"),
            ("a run-length image over 4 GiB", rle8(0x10000, 0x10000, [0, 1]), MEMORY,
             "the image needs a block of more than 4 GiB"),
            ("a run-length image of the largest size", rle4(0x7FFFFFFF, -0x7FFFFFFF, [0, 1]), MEMORY,
             "the image needs a block of more than 4 GiB"),
            ("an OS/2 header past the end of the file", bmp(2, 1, 24, 0, b"")[:14] + b"\x0c\0\0\0\2\0",
             FORMAT, "the info header of 12 bytes runs past the end of the file"),
        ]
        for name, data, outcome, detail in cases:
            with self.subTest(name):
                path = self.put("damaged.bmp", data)
                result = run("write", path, self.path("damaged.png"))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stdout, "")
                want = f"kvtpng: {path}: {outcome}: {detail}"
                self.assertTrue(result.stderr.startswith(want), f"{result.stderr!r} vs {want!r}")
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertFalse(os.path.exists(self.path("damaged.png")))

    def test_runs_may_fill_the_padding_of_their_row(self):
        """An encoder that runs over the padding of each stored row, as ImageMagick's does:
        the pixels past the width are dropped."""
        result = run("write", self.put("p.bmp", rle8(3, 2, [4, 2, 0, 0, 0, 4, 1, 2, 3, 9, 0, 1])),
                     self.path("p.png"))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(fx.decode_png(self.get("p.png"))[5], [[1, 2, 3], [2, 2, 2]])


if __name__ == "__main__":
    KVTPNG = sys.argv.pop(1)
    unittest.main()
