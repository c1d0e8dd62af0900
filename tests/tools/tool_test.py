#!/usr/bin/python3
"""Tests of the kvtpng tool as a user runs it: every command, the exit codes, the JSON,
the progress bar, BMP files that lie about their sizes, and parallel conversion.

Usage: tool_test.py KVTPNG [unittest arguments]   (KVTPNG: path of the tool)
"""
import ctypes
import fcntl
import glob
import json
import os
import pty
import resource
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import fixtures as fx

KVTPNG = None

OPEN = "Error opening the file"
FORMAT = "Corrupted or badly formed file"
UNSUPPORTED = "Unsupported function"
CREATE = "Error creating the file"
WRITE = "Error writing the file"


def run(*args, **kwargs):
    kwargs.setdefault("timeout", 120)  # a tool that waits on a FIFO fails instead of hanging
    if "stdout" not in kwargs and "stderr" not in kwargs:
        kwargs["capture_output"] = True
    return subprocess.run([KVTPNG, *args], text=True, **kwargs)


def run_bytes(*args, stdin=b"", **kwargs):
    """Runs the tool with `stdin` bytes as standard input; stdout comes back as bytes."""
    return subprocess.run([KVTPNG, *args], input=stdin, capture_output=True, timeout=120, **kwargs)


def closing(*descriptors):
    """A preexec_fn that starts the tool with these standard descriptors closed."""
    return lambda: [os.close(fd) for fd in descriptors]


def leftovers(folder):
    """Temporary files of a save, anywhere below `folder`."""
    return glob.glob(os.path.join(folder, "**", ".kvtpng32-*"), recursive=True)


def rgb_rows(width, height, seed=0):
    return [[((x * 40 + seed) & 255, (y * 60) & 255, (x + y * 7 + seed) & 255) for x in range(width)]
            for y in range(height)]


def png_rgb(width, height, seed=0):
    rows = rgb_rows(width, height, seed)
    return fx.encode_png(width, height, 8, fx.RGB, [[c for p in row for c in p] for row in rows]), rows


OTHER_USER = 54321  # a user id that no process has


def ordinary_user(folder):
    """(tool, environment, preexec_fn or None) that run the tool as an ordinary user: the
    tool itself when the tests do not run as root; as root (who passes every permission
    check), a copy in `folder` with the library beside it, run as OTHER_USER, who is given
    the folder."""
    environment = dict(os.environ)
    if os.geteuid() != 0:
        return KVTPNG, environment, None
    tool = shutil.copy(KVTPNG, os.path.join(folder, "kvtpng"))
    linked = subprocess.run(["ldd", KVTPNG], capture_output=True, text=True).stdout
    for line in linked.splitlines():
        if "libkvtpng32" in line and "=>" in line:
            shutil.copy(line.split("=>")[1].split()[0], folder)
    environment["LD_LIBRARY_PATH"] = folder
    os.chown(folder, OTHER_USER, OTHER_USER)

    def become():
        os.setgroups([])
        os.setgid(OTHER_USER)
        os.setuid(OTHER_USER)
    return tool, environment, become


class Folder(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kvtpng-test-")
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

    def assertFails(self, result, status, *lines):
        """`status` and exactly these stderr lines (each a prefix), no traceback of any kind."""
        self.assertEqual(result.returncode, status, result.stderr)
        got = result.stderr.splitlines()
        self.assertEqual(len(got), len(lines), result.stderr)
        for line, want in zip(got, lines):
            self.assertTrue(line.startswith(want), f"{line!r} does not start with {want!r}")


class CommandLine(Folder):
    def test_help_and_version(self):
        result = run("--version")
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stdout, r"^kvtpng \d+\.\d+\.\d+ \(kvtpng32 module version 1\.0\)\n$")
        for command in ([], ["info"], ["read"], ["write"], ["convert"]):
            result = run(*command, "--help")
            self.assertEqual(result.returncode, 0, command)
            self.assertIn("Usage: kvtpng" + "".join(" " + c for c in command), result.stdout)
            self.assertEqual(result.stderr, "")

    def test_usage_errors_exit_2(self):
        for args in ([], ["frobnicate"], ["info"], ["read", "a.png"], ["write", "a.bmp"],
                     ["read", "a", "b", "c"], ["convert"], ["convert", "-j", "0", "a.png"],
                     ["convert", "-j", "x", "a.png"], ["convert", "-o", self.path("none"), "a.png"],
                     ["info", "--colour", "a.png"]):
            result = run(*args)
            self.assertEqual(result.returncode, 2, args)
            self.assertTrue(result.stderr.startswith("kvtpng: "), result.stderr)
            self.assertEqual(result.stdout, "", args)


class Info(Folder):
    def fixtures(self):
        self.put("rgb.png", png_rgb(5, 3)[0])
        self.put("pal4.png", fx.encode_png(7, 2, 4, fx.PALETTE, [[i % 3 for i in range(7)]] * 2,
                                           palette=[(255, 0, 0), (0, 255, 0), (0, 0, 255)]))
        self.put("grey2.png", fx.encode_png(4, 4, 2, fx.GRAY, [[0, 1, 2, 3]] * 4))
        self.put("rgba16.png", fx.encode_png(2, 9, 16, fx.RGBA, [[65535] * 8] * 9))
        self.put("mono.png", fx.encode_png(9, 1, 1, fx.GRAY, [[1, 0] * 4 + [1]]))
        self.put("adam7.png", fx.encode_png(10, 11, 8, fx.GRAY_ALPHA, [[7, 255] * 10] * 11,
                                            interlaced=True))
        return ["rgb.png", "pal4.png", "grey2.png", "rgba16.png", "mono.png", "adam7.png"]

    EXPECTED = [
        "DIB 5 x 3, 24 bits per pixel, 0 colour-table entries; PNG truecolour, bit depth 8",
        "DIB 7 x 2, 4 bits per pixel, 16 colour-table entries; PNG indexed-colour, bit depth 4",
        "DIB 4 x 4, 4 bits per pixel, 16 colour-table entries; PNG greyscale, bit depth 2",
        "DIB 2 x 9, 24 bits per pixel, 0 colour-table entries; PNG truecolour with alpha, bit depth 16",
        "DIB 9 x 1, 1 bit per pixel, 2 colour-table entries; PNG greyscale, bit depth 1",
        "DIB 10 x 11, 24 bits per pixel, 0 colour-table entries; PNG greyscale with alpha, bit depth 8, "
        "interlaced",
    ]

    def test_one_line_per_file(self):
        names = [self.path(n) for n in self.fixtures()]
        result = run("info", *names)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        self.assertEqual(result.stdout.splitlines(),
                         [f"{n}: {e}" for n, e in zip(names, self.EXPECTED)])

    def test_json_one_object_per_file(self):
        names = [self.path(n) for n in self.fixtures()]
        result = run("info", "--json", *names)
        self.assertEqual(result.returncode, 0, result.stderr)
        objects = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual([o["file"] for o in objects], names)
        self.assertEqual(objects[1], {"file": names[1],
                                      "dib": {"width": 7, "height": 2, "bit_count": 4,
                                              "colour_table_entries": 16},
                                      "png": {"colour_type": 3, "colour_type_name": "indexed-colour",
                                              "bit_depth": 4, "interlaced": False}})
        self.assertEqual([(o["dib"]["width"], o["dib"]["height"], o["dib"]["bit_count"],
                           o["png"]["bit_depth"]) for o in objects],
                         [(5, 3, 24, 8), (7, 2, 4, 4), (4, 4, 4, 2), (2, 9, 24, 16), (9, 1, 1, 1),
                          (10, 11, 24, 8)])
        self.assertEqual([o["png"]["interlaced"] for o in objects], [False] * 5 + [True])

    def test_failures_are_reported_and_the_rest_listed(self):
        good = self.put("good.png", png_rgb(5, 3)[0])
        text = self.put("notes.png", b"just some text, not an image\n")
        missing = self.path("missing.png")
        result = run("info", missing, good, text)
        self.assertFails(result, 1, f"kvtpng: {missing}: {OPEN}", f"kvtpng: {text}: {FORMAT}")
        self.assertEqual(result.stdout, f"{good}: {self.EXPECTED[0]}\n")
        result = run("info", "--json", missing, good)
        objects = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(result.returncode, 1)
        self.assertEqual(objects[0], {"file": missing, "error": {
            "code": 1, "text": f"{OPEN}: No such file or directory"}})
        self.assertEqual(objects[1]["dib"]["width"], 5)
        result = run("info", "--json", text)
        self.assertEqual(json.loads(result.stdout), {"file": text, "error": {
            "code": 2, "text": f"{FORMAT}: Not a PNG file"}})
        # A file of another format: the text goes on from the name, as the line does.
        jpeg = self.put("photo.jpg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00")
        result = run("info", "--json", jpeg)
        self.assertEqual(json.loads(result.stdout), {"file": jpeg, "error": {
            "code": 2, "text": "is a JPEG file; kvtpng reads PNG and BMP"}})


    def test_standard_input(self):
        data = png_rgb(5, 3)[0]
        result = run_bytes("info", "-", stdin=data)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout.decode(), f"-: {self.EXPECTED[0]}\n")
        result = run_bytes("info", "--json", "-", stdin=b"not a PNG file")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), f"kvtpng: -: {FORMAT}: Not a PNG file\n")
        self.assertEqual(json.loads(result.stdout)["file"], "-")

    def test_lost_output_is_a_failure(self):
        """Lines that never reach standard output fail the run, as in coreutils."""
        good = self.put("good.png", png_rgb(5, 3)[0])
        with open("/dev/full", "w") as full:
            result = run("info", good, stdout=full, stderr=subprocess.PIPE)
        self.assertFails(result, 1, "kvtpng: standard output: Error writing the file: No space left on device")
        result = run("info", good, stderr=subprocess.PIPE, preexec_fn=closing(1))
        self.assertFails(result, 1, "kvtpng: standard output: Error writing the file: Bad file descriptor")
        # Nothing to print, nothing lost.
        result = run("info", self.path("missing.png"), stderr=subprocess.PIPE, preexec_fn=closing(1))
        self.assertFails(result, 1, f"kvtpng: {self.path('missing.png')}: {OPEN}")
        result = run("--version", stderr=subprocess.PIPE, preexec_fn=closing(1))
        self.assertEqual(result.returncode, 1)

    def test_a_fifo_is_refused_at_once(self):
        fifo = self.path("pipe.png")
        os.mkfifo(fifo)
        good = self.put("good.png", png_rgb(5, 3)[0])
        result = run("info", fifo, good)
        self.assertFails(result, 1, f"kvtpng: {fifo}: {OPEN}")
        self.assertEqual(result.stdout, f"{good}: {self.EXPECTED[0]}\n")


class ReadWrite(Folder):
    def test_read_saves_the_block_as_a_bmp_file(self):
        data, rows = png_rgb(5, 3, seed=9)
        result = run("read", self.put("in.png", data), self.path("out.bmp"))
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        bmp = self.get("out.bmp")
        header, table, got = fx.parse_bmp(bmp)
        self.assertEqual((header["bfSize"], header["bfOffBits"]), (len(bmp), 54))
        self.assertEqual((header["biWidth"], header["biHeight"], header["biBitCount"]), (5, 3, 24))
        self.assertEqual(got, [fx.pack_bmp_row(row, 24, 5) for row in rows])

    def test_interlaced_and_plain_twins_give_the_same_bmp(self):
        rows = [[(x * 13 + y * 3) & 255 for x in range(3 * 9)] for y in range(7)]
        for interlaced in (False, True):
            png = self.put(f"{interlaced}.png", fx.encode_png(9, 7, 8, fx.RGB, rows, interlaced=interlaced))
            self.assertEqual(run("read", png, self.path(f"{interlaced}.bmp")).returncode, 0)
        self.assertEqual(self.get("True.bmp"), self.get("False.bmp"))
        bgr = [[row[3 * x + 2 - c] for x in range(9) for c in range(3)] for row in rows]
        self.assertEqual(fx.parse_bmp(self.get("True.bmp"))[2],
                         [bytes(r) + b"\x00" * (fx.bmp_stride(24, 9) - 27) for r in bgr])

    def test_read_of_an_indexed_file_keeps_palette_and_indices(self):
        palette = [(i, 255 - i, i // 2) for i in range(0, 256, 8)]
        rows = [[(x * 3 + y) % len(palette) for x in range(11)] for y in range(4)]
        run_result = run("read", self.put("p.png", fx.encode_png(11, 4, 8, fx.PALETTE, rows, palette)),
                         self.path("p.bmp"))
        self.assertEqual(run_result.returncode, 0, run_result.stderr)
        header, table, got = fx.parse_bmp(self.get("p.bmp"))
        self.assertEqual((header["biBitCount"], header["biClrUsed"]), (8, 256))
        self.assertEqual(table[:len(palette)], palette)
        self.assertEqual(got, [fx.pack_bmp_row(r, 8, 11) for r in rows])

    def test_a_damaged_png_fails_and_leaves_the_old_output(self):
        data = png_rgb(16, 16)[0]
        damaged = self.put("damaged.png", data[:len(data) - 30])
        old = self.put("out.bmp", b"an older file")
        self.assertFails(run("read", damaged, old), 1, f"kvtpng: {damaged}: {FORMAT}")
        self.assertEqual(self.get("out.bmp"), b"an older file")
        self.assertEqual(sorted(os.listdir(self.dir)), ["damaged.png", "out.bmp"])

    def test_outputs_are_replaced_as_the_module_replaces_its_files(self):
        """Permission bits kept, a symbolic link followed, for BMP and PNG outputs alike."""
        png = self.put("in.png", png_rgb(3, 2)[0])
        bmp = self.put("in.bmp", fx.encode_bmp(1, 1, 24, [[(1, 2, 3)]]))
        for source, target, magic in ((png, "old.bmp", b"BM"), (bmp, "old.png", fx.PNG_SIGNATURE)):
            with self.subTest(target):
                self.put(target, b"old contents")
                os.chmod(self.path(target), 0o640)
                link = self.path("link" + os.path.splitext(target)[1])
                os.symlink(target, link)
                command = "read" if source == png else "write"
                self.assertEqual(run(command, source, link).returncode, 0)
                self.assertTrue(os.path.islink(link))
                self.assertTrue(self.get(target).startswith(magic))
                self.assertEqual(os.stat(self.path(target)).st_mode & 0o777, 0o640)

    def test_read_into_a_missing_folder_names_the_output(self):
        out = self.path("no/such/folder/out.bmp")
        self.assertFails(run("read", self.put("in.png", png_rgb(2, 2)[0]), out), 1,
                         f"kvtpng: {out}: {CREATE}")

    def test_write_every_bit_count(self):
        cases = {
            1: ([(0, 0, 0), (255, 255, 255)], [[(x + y) % 2 for x in range(13)] for y in range(3)]),
            4: ([(i * 16, i, 255 - i) for i in range(16)], [[(x * y) % 16 for x in range(9)] for y in range(5)]),
            8: ([(i, i, 255 - i) for i in range(256)], [[(x * 7 + y) % 256 for x in range(6)] for y in range(4)]),
            24: ([], rgb_rows(7, 3, seed=5)),
        }
        for bits, (palette, rows) in cases.items():
            with self.subTest(bits=bits):
                width, height = len(rows[0]), len(rows)
                bmp = self.put(f"{bits}.bmp", fx.encode_bmp(width, height, bits, rows, palette))
                result = run("write", bmp, self.path(f"{bits}.png"))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                w, h, depth, ctype, png_palette, png_rows = fx.decode_png(self.get(f"{bits}.png"))
                self.assertEqual((w, h), (width, height))
                if bits == 24:
                    self.assertEqual((depth, ctype), (8, fx.RGB))
                    self.assertEqual(png_rows, [[c for p in row for c in p] for row in rows])
                else:
                    self.assertEqual((depth, ctype), (bits, fx.PALETTE))
                    self.assertEqual(png_palette[:len(palette)], palette)
                    self.assertEqual(png_rows, rows)

    def test_write_accepts_short_tables_and_larger_info_headers(self):
        rows = [[0, 1, 2, 1]]
        for name, bmp in (("short.bmp", fx.encode_bmp(4, 1, 8, rows, [(9, 8, 7), (1, 2, 3), (4, 5, 6)])),
                          ("v5.bmp", fx.encode_bmp(4, 1, 8, rows, [(9, 8, 7), (1, 2, 3), (4, 5, 6)],
                                                   info_size=124)),
                          ("zero.bmp", fx.encode_bmp(4, 1, 8, rows, [(9, 8, 7)] * 256, biClrUsed=0,
                                                     biSizeImage=0))):
            with self.subTest(name):
                result = run("write", self.put(name, bmp), self.path(name + ".png"))
                self.assertEqual((result.returncode, result.stderr), (0, ""))
                _, _, _, _, palette, got = fx.decode_png(self.get(name + ".png"))
                self.assertEqual(got, rows)
                self.assertEqual(palette[0], (9, 8, 7))
                self.assertEqual(len(palette), 256)

    def test_bmp_files_that_lie_about_their_sizes_are_refused(self):
        rows = rgb_rows(4, 4)
        good = fx.encode_bmp(4, 4, 24, rows)
        lies = {
            "truncated rows": good[:-5],
            "taller than the file": fx.encode_bmp(4, 4, 24, rows, biHeight=5),
            "wider than the file": fx.encode_bmp(4, 4, 24, rows, biWidth=0x7FFFFFFF),
            "tall and wide": fx.encode_bmp(4, 4, 24, rows, biWidth=0x10000, biHeight=0x10000),
            "pixels past the end": fx.encode_bmp(4, 4, 24, rows, bfOffBits=len(good) + 10),
            "pixels inside the headers": fx.encode_bmp(4, 4, 24, rows, bfOffBits=20),
            "file size beyond the file": fx.encode_bmp(4, 4, 24, rows, bfSize=len(good) + 1),
            "info header beyond the file": fx.encode_bmp(4, 4, 24, rows, biSize=100000),
            "info header too small": fx.encode_bmp(4, 4, 24, rows, biSize=20),
            "image size below the rows": fx.encode_bmp(4, 4, 24, rows, biSizeImage=47),
            "image size beyond the file": fx.encode_bmp(4, 4, 24, rows, biSizeImage=4000),
            "colour table too big": fx.encode_bmp(2, 1, 1, [[0, 1]], [(0, 0, 0), (1, 1, 1)], biClrUsed=3),
            "colour table beyond the file": fx.encode_bmp(2, 1, 8, [[0, 1]], [(0, 0, 0)], biClrUsed=200),
            "huge table at 24 bits": fx.encode_bmp(4, 4, 24, rows, biClrUsed=0xFFFFFFFF),
            "zero width": fx.encode_bmp(4, 4, 24, rows, biWidth=0),
            "two planes": fx.encode_bmp(4, 4, 24, rows, biPlanes=2),
            "headers cut short": good[:30],
            "not a BMP file": b"PK\x03\x04 something else entirely",
            "empty": b"",
        }
        for name, data in lies.items():
            with self.subTest(name):
                bmp = self.put("lie.bmp", data)
                self.assertFails(run("write", bmp, self.path("lie.png")), 1, f"kvtpng: {bmp}: {FORMAT}")
                self.assertFalse(os.path.exists(self.path("lie.png")))

    def test_other_bmp_forms_are_refused_as_unsupported(self):
        """Each names its kind; the BMP kinds that are read are tested in bmp_test.py."""
        rows = [[1, 2]]
        forms = {
            "JPEG-compressed BMP (compression 4) is not supported":
                fx.encode_bmp(1, 1, 24, [[(1, 2, 3)]], biCompression=4),
            "PNG-compressed BMP (compression 5) is not supported":
                fx.encode_bmp(1, 1, 24, [[(1, 2, 3)]], biCompression=5),
            "BMP compression 6 is not supported": fx.encode_bmp(1, 1, 24, [[(1, 2, 3)]], biCompression=6),
            "a BMP file of 2 bits per pixel is not supported":
                fx.encode_bmp(2, 1, 8, rows, [(0, 0, 0)] * 3, biBitCount=2),
            "a BMP file of 64 bits per pixel is not supported":
                fx.encode_bmp(1, 1, 24, [[(1, 2, 3)]], biBitCount=64),
        }
        for kind, data in forms.items():
            with self.subTest(kind):
                bmp = self.put("form.bmp", data)
                self.assertFails(run("write", bmp, self.path("form.png")), 1,
                                 f"kvtpng: {bmp}: {UNSUPPORTED}: {kind}; save it as an uncompressed BMP file")
                self.assertFalse(os.path.exists(self.path("form.png")))

    def test_inputs_that_cannot_be_opened_and_outputs_that_cannot_be_made_or_written(self):
        missing = self.path("missing.bmp")
        self.assertFails(run("write", missing, self.path("x.png")), 1, f"kvtpng: {missing}: {OPEN}")
        bmp = self.put("ok.bmp", fx.encode_bmp(1, 1, 24, [[(1, 2, 3)]]))
        out = self.path("no/folder/x.png")
        self.assertFails(run("write", bmp, out), 1, f"kvtpng: {out}: {CREATE}")
        if os.path.exists("/dev/full"):
            png = self.put("ok.png", png_rgb(40, 40)[0])
            self.assertFails(run("read", png, "/dev/full"), 1, f"kvtpng: /dev/full: {WRITE}")
            self.assertFails(run("write", bmp, "/dev/full"), 1, f"kvtpng: /dev/full: {WRITE}")


    def test_standard_input_and_output(self):
        """"-" and the names of the tool's own descriptors, on pipes, a socket and a file."""
        data, rows = png_rgb(30, 20, seed=3)
        png = self.put("in.png", data)
        self.assertEqual(run("read", png, self.path("want.bmp")).returncode, 0)
        bmp = self.get("want.bmp")
        self.assertEqual(run("write", self.path("want.bmp"), self.path("want.png")).returncode, 0)
        want_png = self.get("want.png")
        for args, stdin, want in ((["read", "-", "-"], data, bmp),
                                  (["read", png, "/dev/stdout"], b"", bmp),
                                  (["write", "-", "-"], bmp, want_png),
                                  (["write", "-", "/proc/self/fd/1"], bmp, want_png)):
            with self.subTest(args):
                result = run_bytes(*args, stdin=stdin)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(result.stdout, want)
        # A socket cannot be opened by name; its descriptor is written all the same.
        ours, theirs = socket.socketpair()
        with ours, theirs:
            process = subprocess.Popen([KVTPNG, "read", png, "-"], stdout=theirs, stderr=subprocess.PIPE)
            theirs.close()
            received = b""
            while chunk := ours.recv(65536):
                received += chunk
            self.assertEqual((process.wait(120), process.stderr.read()), (0, b""))
            process.stderr.close()
        self.assertEqual(received, bmp)
        # A pipe passed as /dev/fd/N.
        reading, writing = os.pipe()
        result = run("write", self.path("want.bmp"), f"/dev/fd/{writing}", pass_fds=(writing,))
        os.close(writing)
        with os.fdopen(reading, "rb") as pipe:
            self.assertEqual((result.returncode, pipe.read()), (0, want_png))
        # A file as standard output is written where the descriptor stands: appending works.
        with open(self.path("both.bin"), "wb") as out:
            out.write(b"head")
        with open(self.path("both.bin"), "ab") as out:
            self.assertEqual(run("read", png, "-", stdout=out, stderr=subprocess.PIPE).returncode, 0)
        self.assertEqual(self.get("both.bin"), b"head" + bmp)
        self.assertEqual(leftovers(self.dir), [])

    def test_standard_streams_that_fail(self):
        png = self.put("in.png", png_rgb(40, 40)[0])
        result = run("read", png, "-", stderr=subprocess.PIPE, preexec_fn=closing(1))
        self.assertFails(result, 1, f"kvtpng: -: {CREATE}")
        with open("/dev/full", "w") as full:
            result = run("read", png, "-", stdout=full, stderr=subprocess.PIPE)
        self.assertFails(result, 1, f"kvtpng: -: {WRITE}: No space left on device")
        result = run_bytes("write", "-", self.path("out.png"), stdin=b"BM not really")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), f"kvtpng: -: {FORMAT}: the file ends inside its headers\n")
        self.assertFalse(os.path.exists(self.path("out.png")))

    def test_a_fifo_as_input_is_refused_at_once(self):
        fifo = self.path("pipe.bmp")
        os.mkfifo(fifo)
        for command, out in (("write", "out.png"), ("read", "out.bmp")):
            with self.subTest(command):
                self.assertFails(run(command, fifo, self.path(out)), 1, f"kvtpng: {fifo}: {OPEN}")
        self.assertEqual(sorted(os.listdir(self.dir)), ["pipe.bmp"])

    def test_a_signal_ends_a_read_that_waits_for_a_fifo_reader(self):
        """The tool catches SIGINT to let saves end; one that waits on a FIFO gives up."""
        png = self.put("in.png", png_rgb(4, 4)[0])
        fifo = self.path("out.bmp")
        os.mkfifo(fifo)
        process = subprocess.Popen([KVTPNG, "read", png, fifo], stderr=subprocess.PIPE, text=True)
        time.sleep(1)
        process.send_signal(signal.SIGINT)
        self.assertEqual(process.wait(60), -signal.SIGINT)
        process.stderr.close()
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.png", "out.bmp"])


class Convert(Folder):
    def many(self, count):
        """count files, PNG and BMP alternately; returns {name: expected pixels of its output}."""
        expected = {}
        for i in range(count):
            width, height = 3 + i % 5, 2 + i % 3
            rows = rgb_rows(width, height, seed=i)
            if i % 2:
                self.put(f"f{i:02}.bmp", fx.encode_bmp(width, height, 24, rows))
                expected[f"f{i:02}.bmp"] = [[c for p in row for c in p] for row in rows]
            else:
                self.put(f"f{i:02}.png", png_rgb(width, height, seed=i)[0])
                expected[f"f{i:02}.png"] = [fx.pack_bmp_row(row, 24, width) for row in rows]
        return expected

    def check_outputs(self, folder, expected):
        for name, want in expected.items():
            stem, extension = os.path.splitext(name)
            with open(os.path.join(folder, stem + (".bmp" if extension == ".png" else ".png")), "rb") as f:
                data = f.read()
            got = fx.parse_bmp(data)[2] if extension == ".png" else fx.decode_png(data)[5]
            self.assertEqual(got, want, name)

    def test_many_files_in_parallel_with_one_damaged(self):
        expected = self.many(40)
        good = self.get("f10.png")
        damaged = self.put("f10.png", good[:40] + bytes(b ^ 0x5A for b in good[40:60]) + good[60:])
        del expected["f10.png"]
        out = os.path.join(self.dir, "out")
        os.mkdir(out)
        inputs = sorted(self.path(n) for n in os.listdir(self.dir) if n != "out")
        result = run("convert", "-j", "6", "-o", out, *inputs)
        self.assertFails(result, 1, f"kvtpng: {damaged}: {FORMAT}",
                         "kvtpng: 39 files converted, 0 skipped, 1 failed")
        self.assertEqual(result.stdout, "")
        self.assertNotIn("\r", result.stderr, "no progress bar when stderr is not a terminal")
        self.assertEqual(len(os.listdir(out)), 39)
        self.check_outputs(out, expected)

    def test_outputs_beside_the_inputs_and_all_succeed(self):
        expected = self.many(7)
        result = run("convert", *sorted(self.path(n) for n in expected))
        summary = "kvtpng: 7 files converted, 0 skipped, 0 failed\n"
        self.assertEqual((result.returncode, result.stderr, result.stdout), (0, summary, ""))
        self.check_outputs(self.dir, expected)
        self.assertEqual(len(os.listdir(self.dir)), 14)

    def test_clashing_and_unknown_files_are_refused_and_the_rest_done(self):
        png = self.put("a.png", png_rgb(2, 2)[0])
        bmp = self.put("a.bmp", fx.encode_bmp(1, 1, 24, [[(1, 2, 3)]]))
        gif = self.put("c.gif", b"GIF89a")
        fine = self.put("b.png", png_rgb(3, 1)[0])
        before = (self.get("a.png"), self.get("a.bmp"))
        result = run("convert", png, bmp, gif, fine, png)
        self.assertFails(result, 1,
                         f"kvtpng: {png} and {bmp} are each other's outputs; neither is converted "
                         f"(-n leaves outputs that exist)",
                         f"kvtpng: {gif} is a GIF file; kvtpng reads PNG and BMP",
                         "kvtpng: 1 file converted, 0 skipped, 3 failed")
        self.assertEqual((self.get("a.png"), self.get("a.bmp")), before)
        self.assertTrue(os.path.exists(self.path("b.bmp")))
        # Run again with -n: every output exists and stays as it is, even one that a
        # conversion would change.
        self.put("b.bmp", b"kept as it is")
        outputs = {name: self.get(name) for name in ("a.png", "a.bmp", "b.bmp")}
        result = run("convert", "-n", png, bmp, fine)
        self.assertEqual((result.returncode, result.stderr), (0, "kvtpng: 0 files converted, 3 skipped, 0 failed\n"))
        self.assertEqual({name: self.get(name) for name in outputs}, outputs)

    def peak_threads(self, *args, env=None, preexec_fn=None):
        """Runs the tool and returns the most threads it was seen to have at once."""
        process = subprocess.Popen([KVTPNG, *args], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, env=env, preexec_fn=preexec_fn)
        peak = 0
        while process.poll() is None:
            try:
                with open(f"/proc/{process.pid}/status") as status:
                    for line in status:
                        if line.startswith("Threads:"):
                            peak = max(peak, int(line.split()[1]))
            except OSError:
                pass
            time.sleep(0.001)
        self.assertEqual(process.returncode, 0)
        return peak

    def test_writes_share_the_cores_among_the_files(self):
        # Two noise images of 2,000 x 1,500 pixels: image data of many segments, which one
        # write would deflate on a thread a core.
        width, height = 2000, 1500
        size = fx.bmp_stride(24, width) * height
        header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54 + size, 0, 0, 54, 40, width, height,
                             1, 24, 0, size, 2835, 2835, 0, 0)
        names = [self.put(f"big{i}.bmp", header + os.urandom(size)) for i in range(2)]
        cores = os.cpu_count() or 1
        # The main thread converts too; each write adds its threads but one.
        self.assertLessEqual(self.peak_threads("convert", "-j", "2", *names), max(cores, 2))
        env = dict(os.environ, KVTPNG32_THREADS="1")
        self.assertLessEqual(self.peak_threads("convert", "-j", "2", *names, env=env), 2)

    def test_the_cores_shared_are_those_of_the_affinity(self):
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) < 2:
            self.skipTest("1 processor: none to leave out of the tool's affinity")
        env = {k: v for k, v in os.environ.items() if k != "KVTPNG32_THREADS"}
        width, height = 2000, 1500
        size = fx.bmp_stride(24, width) * height
        header = struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54 + size, 0, 0, 54, 40, width, height,
                             1, 24, 0, size, 2835, 2835, 0, 0)
        names = [self.put(f"big{i}.bmp", header + os.urandom(size)) for i in range(2)]
        # Confined to one processor, then to two: the tool counts the processors it may run
        # on, not the machine's (one here is fewer than all, on any machine that has two).
        for count in (1, 2):
            with self.subTest(processors=count):
                processors = set(allowed[:count])
                confine = lambda: os.sched_setaffinity(0, processors)
                # The default -j and the count in its help.
                result = subprocess.run([KVTPNG, "convert", "--help"], capture_output=True,
                                        text=True, preexec_fn=confine, env=env, timeout=60)
                self.assertEqual(result.returncode, 0)
                self.assertIn(f"(default: the number of processors, {count} here)",
                              result.stdout)
                # One file at a time: its write compresses on a thread a processor, the
                # tool's own among them.  By default a file a processor at once, each
                # write on its converting thread alone.
                for jobs in (["-j", "1"], []):
                    self.assertEqual(self.peak_threads("convert", "-q", *jobs, *names, env=env,
                                                       preexec_fn=confine), count, jobs)

    def test_a_fifo_among_the_inputs_fails_alone(self):
        expected = self.many(4)
        fifo = self.path("pipe.png")
        os.mkfifo(fifo)
        result = run("convert", "-j", "2", fifo, *sorted(self.path(n) for n in expected))
        self.assertFails(result, 1, f"kvtpng: {fifo}: {OPEN}", "kvtpng: 4 files converted, 0 skipped, 1 failed")
        self.check_outputs(self.dir, expected)

    def test_fewer_threads_than_asked_for(self):
        """Under a process limit no thread may start: the calling thread does the work."""
        expected = self.many(12)
        names = sorted(self.path(n) for n in expected)
        # RLIMIT_NPROC does not bind root, so root runs the tool as a user id of its own
        # (no other process has it, so the count is the tool's alone).
        tool, environment, become = ordinary_user(self.dir)
        if become:
            for path in names:
                os.chown(path, OTHER_USER, OTHER_USER)

        def limited(threads):
            def start():
                if become:
                    become()
                resource.setrlimit(resource.RLIMIT_NPROC, (threads, threads))
            return start

        # LeakSanitizer needs a thread of its own at exit, which the limit forbids.
        environment["ASAN_OPTIONS"] = "detect_leaks=0"
        for threads in (1, 3):
            with self.subTest(threads=threads):
                result = subprocess.run([tool, "convert", "-j", "8", *names], capture_output=True, text=True,
                                        preexec_fn=limited(threads), env=environment, timeout=120)
                self.assertEqual((result.returncode, result.stderr),
                                 (0, "kvtpng: 12 files converted, 0 skipped, 0 failed\n"))
                self.check_outputs(self.dir, expected)
                self.assertEqual(leftovers(self.dir), [])
                for name in expected:
                    stem, extension = os.path.splitext(self.path(name))
                    os.remove(stem + (".bmp" if extension == ".png" else ".png"))

    def test_a_stop_signal_lets_the_files_under_way_end(self):
        """SIGINT or SIGTERM in the middle of a long run: no new file is started, the files
        under way end, no temporary file is left, and the tool ends by the signal."""
        data, rows = png_rgb(200, 150, seed=4)
        want = [fx.pack_bmp_row(row, 24, 200) for row in rows]
        names = [self.put(f"f{i:03}.png", data) for i in range(300)]
        for stop in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=stop.name):
                out = tempfile.mkdtemp(dir=self.dir)
                process = subprocess.Popen([KVTPNG, "convert", "-q", "-j", "3", "-o", out, *names],
                                           stderr=subprocess.PIPE, text=True)
                deadline = time.monotonic() + 60
                while not any(n.endswith(".bmp") for n in os.listdir(out)) and time.monotonic() < deadline:
                    time.sleep(0.01)
                process.send_signal(stop)
                status = process.wait(120)
                message = process.stderr.read()
                process.stderr.close()
                self.assertEqual(status, -stop, message)
                self.assertEqual(leftovers(out), [])
                done = os.listdir(out)
                first = ("press Ctrl-C again to abandon them" if stop == signal.SIGINT
                         else "a second signal abandons them")
                self.assertRegex(message, rf"^kvtpng: finishing the files under way; {first}\n"
                                          rf"kvtpng: {stop.name}: stopped once the files under way were done: "
                                          rf"{len(done)} files? converted, 0 skipped, 0 failed, "
                                          rf"{300 - len(done)} not started\n$")
                self.assertGreater(300 - len(done), 0, "the run went on to the end")
                for name in done:
                    with open(os.path.join(out, name), "rb") as f:
                        self.assertEqual(fx.parse_bmp(f.read())[2], want, name)

    def test_closed_standard_descriptors_take_no_file(self):
        """With stdout and stderr closed, the next files opened would take their numbers, and
        the messages about damaged files would land in the outputs that saves have open."""
        data, rows = png_rgb(64, 64, seed=6)
        want = [fx.pack_bmp_row(row, 24, 64) for row in rows]
        names = [self.put(f"f{i:03}.png", data if i % 2 else b"damaged") for i in range(200)]
        result = subprocess.run([KVTPNG, "convert", "-j", "8", *names], preexec_fn=closing(1, 2), timeout=120)
        self.assertEqual(result.returncode, 1)
        for name in names[1::2]:
            with open(name[:-4] + ".bmp", "rb") as f:
                self.assertEqual(fx.parse_bmp(f.read())[2], want, name)

    def run_on_terminal(self, *args, interrupt=False):
        """Runs the tool with stderr on a pseudo-terminal; returns (status, what it drew).
        `interrupt`: SIGINT once the bar is drawn."""
        master, slave = pty.openpty()
        process = subprocess.Popen([KVTPNG, *args], stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        drawn = b""
        while True:
            if interrupt and b" files, " in drawn:
                process.send_signal(signal.SIGINT)
                interrupt = False
            ready, _, _ = select.select([master], [], [], 30)
            if not ready:
                break
            try:
                data = os.read(master, 4096)
            except OSError:  # the other side closed
                break
            if not data:
                break
            drawn += data
        os.close(master)
        return process.wait(), drawn.decode()

    def test_progress_bar_only_on_a_terminal(self):
        expected = self.many(6)
        names = sorted(self.path(n) for n in expected)
        status, drawn = self.run_on_terminal("convert", "-j", "2", *names)
        self.assertEqual(status, 0)
        self.assertIn("\r", drawn)
        self.assertRegex(drawn, r"\[#{24}\] 6/6 files, [\d.]+ files/s, [\d.]+ MB/s")
        self.assertTrue(drawn.endswith("\r\nkvtpng: 6 files converted, 0 skipped, 0 failed\r\n"), drawn)
        status, drawn = self.run_on_terminal("convert", "-q", *names)
        self.assertEqual((status, drawn), (0, "kvtpng: 6 files converted, 0 skipped, 0 failed\r\n"))

    def test_a_stop_signal_notice_is_not_drawn_over(self):
        """The signal's notice clears the bar's line and ends its own, so the bar, drawn on
        the line below from then on, does not erase it."""
        data = png_rgb(200, 150, seed=4)[0]
        names = [self.put(f"f{i:03}.png", data) for i in range(300)]
        status, drawn = self.run_on_terminal("convert", "-j", "2", *names, interrupt=True)
        self.assertEqual(status, -signal.SIGINT)
        # The terminal turns each "\n" into "\r\n".
        self.assertIn("\r\033[Kkvtpng: finishing the files under way; press Ctrl-C again to abandon them\r\n",
                      drawn)
        self.assertRegex(drawn, r"kvtpng: SIGINT: stopped once the files under way were done: \d+ files? "
                                r"converted, 0 skipped, 0 failed, \d+ not started")


USAGE_HINT = "Run 'kvtpng --help' or 'kvtpng COMMAND --help'.\n"
RESTART = "press Ctrl-C again to abandon it"


class Messages(Folder):
    """What the tool says when a file fails, when the command line is wrong and when it is
    stopped, and how it exits: one row per case.

    A row is (case, how it is run, arguments, the whole of stderr, exit status); {d} in
    the arguments and in stderr stands for the test's folder.  How a case is run:
      plain     as it stands;
      user      as an ordinary user (root passes every permission check);
      terminal  with standard output on a terminal;
      append    with {d}/append an append-only folder (chattr +a) holding old.png;
      stop      one SIGINT once the tool has its handler, with the output a FIFO that no
                reader opens, or standard input a pipe that stays empty;
      drained   one SIGINT while the save waits for a FIFO's reader to take its data, which
                it then takes: the file must arrive whole;
      twice     a second SIGINT while that save still waits;
      nothing   with standard input empty;
      limit     with a file size limit of 64 KiB (SIGXFSZ ignored, so that the write fails);
      full      with {d}/full a tmpfs of 64 KiB (mounted for the case, so as root only);
      leaving   a reader opens the FIFO {d}/pipe/big.bmp once data comes, and closes it
                unread.
    """

    CASES = [
        # Files that cannot be opened or created, with the system's reason.
        ("missing input", "plain", ["read", "{d}/missing.png", "{d}/o.bmp"],
         f"kvtpng: {{d}}/missing.png: {OPEN}: No such file or directory\n", 1),
        ("missing BMP input", "plain", ["write", "{d}/missing.bmp", "{d}/o.png"],
         f"kvtpng: {{d}}/missing.bmp: {OPEN}: No such file or directory\n", 1),
        ("folder as PNG input", "plain", ["read", "{d}/folder.png", "{d}/o.bmp"],
         f"kvtpng: {{d}}/folder.png: {OPEN}: Is a directory\n", 1),
        ("folder as info input", "plain", ["info", "{d}/folder.png"],
         f"kvtpng: {{d}}/folder.png: {OPEN}: Is a directory\n", 1),
        ("folder as BMP input", "plain", ["write", "{d}/folder.png", "{d}/o.png"],
         f"kvtpng: {{d}}/folder.png: {OPEN}: Is a directory\n", 1),
        ("FIFO as input", "plain", ["info", "{d}/in.fifo"],
         f"kvtpng: {{d}}/in.fifo: {OPEN}: not a regular file\n", 1),
        ("unreadable input", "user", ["read", "{d}/secret.png", "{d}/open/o.bmp"],
         f"kvtpng: {{d}}/secret.png: {OPEN}: Permission denied\n", 1),
        ("unreadable BMP input", "user", ["write", "{d}/secret.bmp", "{d}/open/o.png"],
         f"kvtpng: {{d}}/secret.bmp: {OPEN}: Permission denied\n", 1),
        ("empty input name", "plain", ["read", "", "{d}/o.bmp"],
         f"kvtpng: '': {OPEN}: the name is empty\n", 1),
        ("empty info name", "plain", ["info", ""], f"kvtpng: '': {OPEN}: the name is empty\n", 1),
        ("output in a missing folder", "plain", ["read", "{d}/ok.png", "{d}/none/o.bmp"],
         f"kvtpng: {{d}}/none/o.bmp: {CREATE}: No such file or directory\n", 1),
        ("PNG output in a missing folder", "plain", ["write", "{d}/ok.bmp", "{d}/none/o.png"],
         f"kvtpng: {{d}}/none/o.png: {CREATE}: No such file or directory\n", 1),
        ("folder as output", "plain", ["write", "{d}/ok.bmp", "{d}/folder.png"],
         f"kvtpng: {{d}}/folder.png: {CREATE}: Is a directory\n", 1),
        ("output named as a folder", "plain", ["read", "{d}/ok.png", "{d}/new/"],
         f"kvtpng: {{d}}/new/: {CREATE}: Is a directory\n", 1),
        ("output below a file", "plain", ["read", "{d}/ok.png", "{d}/ok.png/o.bmp"],
         f"kvtpng: {{d}}/ok.png/o.bmp: {CREATE}: Not a directory\n", 1),
        ("new output in a locked folder", "user", ["read", "{d}/ok.png", "{d}/locked/o.bmp"],
         f"kvtpng: {{d}}/locked/o.bmp: {CREATE}: Permission denied\n", 1),
        ("new PNG output in a locked folder", "user", ["write", "{d}/ok.bmp", "{d}/locked/o.png"],
         f"kvtpng: {{d}}/locked/o.png: {CREATE}: Permission denied\n", 1),
        ("read-only output", "user", ["write", "{d}/ok.bmp", "{d}/open/readonly.png"],
         f"kvtpng: {{d}}/open/readonly.png: {CREATE}: Permission denied\n", 1),
        ("replacing a file in an append-only folder", "append", ["write", "{d}/ok.bmp", "{d}/append/old.png"],
         f"kvtpng: {{d}}/append/old.png: {CREATE}: the folder is append-only\n", 1),
        ("empty output name", "plain", ["write", "{d}/ok.bmp", ""],
         f"kvtpng: '': {CREATE}: the name is empty\n", 1),
        # Damaged files: corrupt in info and read alike, with libpng's first fault.
        ("damaged IHDR, info", "plain", ["info", "{d}/crc.png"],
         f"kvtpng: {{d}}/crc.png: {FORMAT}: IHDR: CRC error\n", 1),
        ("damaged IHDR, read", "plain", ["read", "{d}/crc.png", "{d}/o.bmp"],
         f"kvtpng: {{d}}/crc.png: {FORMAT}: IHDR: CRC error\n", 1),
        ("not PNG, info", "plain", ["info", "{d}/text.png"],
         f"kvtpng: {{d}}/text.png: {FORMAT}: Not a PNG file\n", 1),
        ("not PNG, read", "plain", ["read", "{d}/text.png", "{d}/o.bmp"],
         f"kvtpng: {{d}}/text.png: {FORMAT}: Not a PNG file\n", 1),
        ("cut short, read", "plain", ["read", "{d}/short.png", "{d}/o.bmp"],
         f"kvtpng: {{d}}/short.png: {FORMAT}: the file ends early\n", 1),
        ("too wide for a DIB, info", "plain", ["info", "{d}/wide.png"],
         f"kvtpng: {{d}}/wide.png: Error allocating memory: 70000 x 1 pixels; "
         f"a DIB has at most 65,535 in each direction\n", 1),
        ("too wide for a DIB, read", "plain", ["read", "{d}/wide.png", "{d}/o.bmp"],
         f"kvtpng: {{d}}/wide.png: Error allocating memory: 70000 x 1 pixels; "
         f"a DIB has at most 65,535 in each direction\n", 1),
        # Commands swapped.
        ("read of a BMP file", "plain", ["read", "{d}/ok.bmp", "{d}/o.bmp"],
         "kvtpng: {d}/ok.bmp is a BMP file; `kvtpng write` makes PNG from BMP\n", 1),
        ("write of a PNG file", "plain", ["write", "{d}/ok.png", "{d}/o.png"],
         "kvtpng: {d}/ok.png is a PNG file; `kvtpng read` makes BMP from PNG\n", 1),
        # Image data is not written to a terminal.
        ("BMP to a terminal", "terminal", ["read", "{d}/ok.png", "-"],
         "kvtpng: -: not writing BMP data to a terminal; redirect standard output or name a file\n", 1),
        ("PNG to a terminal", "terminal", ["write", "{d}/ok.bmp", "-"],
         "kvtpng: -: not writing PNG data to a terminal; redirect standard output or name a file\n", 1),
        # The command line.
        ("no command", "plain", [],
         "kvtpng: no command given; the commands are info, read, write and convert\n" + USAGE_HINT, 2),
        ("unknown command", "plain", ["readd", "a.png", "b.bmp"],
         "kvtpng: unknown command 'readd'; the commands are info, read, write and convert\n" + USAGE_HINT, 2),
        ("unknown option", "plain", ["info", "--colour", "a.png"],
         "kvtpng: info: unknown option '--colour'\n" + USAGE_HINT, 2),
        ("unknown option first", "plain", ["--frob", "info", "a.png"],
         "kvtpng: unknown option '--frob'\n" + USAGE_HINT, 2),
        ("operand missing", "plain", ["read", "a.png"],
         "kvtpng: read: OUT.bmp is missing; usage: kvtpng read [options] IN.png OUT.bmp\n" + USAGE_HINT, 2),
        ("no file", "plain", ["convert", "-q"],
         "kvtpng: convert: FILE is missing; usage: kvtpng convert [options] FILE...\n" + USAGE_HINT, 2),
        ("operand too many", "plain", ["write", "a.bmp", "b.png", "c.png"],
         "kvtpng: write: unexpected argument 'c.png'; usage: kvtpng write [options] IN.bmp OUT.png\n" + USAGE_HINT, 2),
        ("-j not a number", "plain", ["convert", "-j", "abc", "a.png"],
         "kvtpng: -j: 'abc' is not a number\n" + USAGE_HINT, 2),
        ("--jobs= not a number", "plain", ["convert", "--jobs=4x", "a.png"],
         "kvtpng: --jobs: '4x' is not a number\n" + USAGE_HINT, 2),
        ("-j out of range", "plain", ["convert", "-j0", "a.png"],
         "kvtpng: -j: 0 is not from 1 to 4096\n" + USAGE_HINT, 2),
        ("-j without a value", "plain", ["convert", "a.png", "-j"],
         "kvtpng: -j: a value is missing\n" + USAGE_HINT, 2),
        ("-o missing folder", "plain", ["convert", "-o", "{d}/none", "a.png"],
         "kvtpng: -o: '{d}/none': No such file or directory\n" + USAGE_HINT, 2),
        ("-o a file", "plain", ["convert", "--output-dir", "{d}/ok.png", "a.png"],
         "kvtpng: --output-dir: '{d}/ok.png' is not a folder\n" + USAGE_HINT, 2),
        # Stop signals.
        ("stop while no reader comes", "stop", ["read", "{d}/ok.png", "{d}/out.fifo"],
         f"kvtpng: finishing {{d}}/out.fifo; {RESTART}\n"
         f"kvtpng: {{d}}/out.fifo: {CREATE}: no reader came before the stop signal\n", -signal.SIGINT),
        ("stop while standard input stays empty", "stop", ["write", "-", "{d}/o.png"],
         f"kvtpng: finishing {{d}}/o.png; {RESTART}\n"
         f"kvtpng: -: Error reading the file: Interrupted system call\n", -signal.SIGINT),
        ("stop while the reader is behind", "drained", ["write", "{d}/big.bmp", "{d}/out.fifo"],
         f"kvtpng: finishing {{d}}/out.fifo; {RESTART}\n", -signal.SIGINT),
        ("stop while standard output is behind", "drained", ["write", "{d}/big.bmp", "-"],
         f"kvtpng: finishing standard output; {RESTART}\n", -signal.SIGINT),
        ("second stop", "twice", ["write", "{d}/big.bmp", "{d}/out.fifo"],
         f"kvtpng: finishing {{d}}/out.fifo; {RESTART}\nkvtpng: abandoning {{d}}/out.fifo\n", -signal.SIGINT),
        # Outputs named for a format other than the one written; -f writes them all the same.
        ("PNG name for BMP data", "plain", ["read", "{d}/ok.png", "{d}/o.png"],
         "kvtpng: {d}/o.png: the name says PNG, but `kvtpng read` makes BMP; `kvtpng write` makes PNG "
         "(-f: write it all the same)\n", 1),
        ("BMP name for PNG data", "plain", ["write", "{d}/ok.bmp", "{d}/o.BMP"],
         "kvtpng: {d}/o.BMP: the name says BMP, but `kvtpng write` makes PNG; `kvtpng read` makes BMP "
         "(-f: write it all the same)\n", 1),
        ("JPEG name", "plain", ["read", "{d}/ok.png", "{d}/o.jpeg"],
         "kvtpng: {d}/o.jpeg: the name says JPEG, but `kvtpng read` makes BMP; kvtpng makes no JPEG files "
         "(-f: write it all the same)\n", 1),
        ("GIF name", "plain", ["read", "{d}/ok.png", "{d}/o.gif"],
         "kvtpng: {d}/o.gif: the name says GIF, but `kvtpng read` makes BMP; kvtpng makes no GIF files "
         "(-f: write it all the same)\n", 1),
        ("TIFF name", "plain", ["write", "{d}/ok.bmp", "{d}/o.tiff"],
         "kvtpng: {d}/o.tiff: the name says TIFF, but `kvtpng write` makes PNG; kvtpng makes no TIFF files "
         "(-f: write it all the same)\n", 1),
        ("WebP name", "plain", ["write", "{d}/ok.bmp", "{d}/o.webp"],
         "kvtpng: {d}/o.webp: the name says WebP, but `kvtpng write` makes PNG; kvtpng makes no WebP files "
         "(-f: write it all the same)\n", 1),
        ("-f: BMP data under a PNG name", "plain", ["read", "-f", "{d}/ok.png", "{d}/forced.png"], "", 0),
        ("--force: PNG data under a JPEG name", "plain", ["write", "--force", "{d}/ok.bmp", "{d}/forced.jpg"],
         "", 0),
        # Files of other formats, named for what their first bytes say.
        ("JPEG file, info", "plain", ["info", "{d}/photo.jpg"],
         "kvtpng: {d}/photo.jpg is a JPEG file; kvtpng reads PNG and BMP\n", 1),
        ("GIF file named .png, read", "plain", ["read", "{d}/anim.png", "{d}/o.bmp"],
         "kvtpng: {d}/anim.png is a GIF file; kvtpng reads PNG and BMP\n", 1),
        ("TIFF file, write", "plain", ["write", "{d}/scan.tif", "{d}/o.png"],
         "kvtpng: {d}/scan.tif is a TIFF file; kvtpng reads PNG and BMP\n", 1),
        ("WebP file, convert", "plain", ["convert", "{d}/pic.webp"],
         "kvtpng: {d}/pic.webp is a WebP file; kvtpng reads PNG and BMP\n"
         "kvtpng: 0 files converted, 0 skipped, 1 failed\n", 1),
        # Empty files.
        ("empty PNG file", "plain", ["info", "{d}/empty.png"], f"kvtpng: {{d}}/empty.png: {FORMAT}: empty file\n", 1),
        ("empty BMP file", "plain", ["write", "{d}/empty.bmp", "{d}/o.png"],
         f"kvtpng: {{d}}/empty.bmp: {FORMAT}: empty file\n", 1),
        ("empty standard input", "nothing", ["read", "-", "{d}/o.bmp"], f"kvtpng: -: {FORMAT}: empty file\n", 1),
        # Writes that fail, with the system's reason.
        ("full device, BMP", "plain", ["read", "{d}/ok.png", "/dev/full"],
         f"kvtpng: /dev/full: {WRITE}: No space left on device\n", 1),
        ("full device, PNG", "plain", ["write", "{d}/ok.bmp", "/dev/full"],
         f"kvtpng: /dev/full: {WRITE}: No space left on device\n", 1),
        ("full file system, BMP", "full", ["read", "{d}/big.png", "{d}/full/o.bmp"],
         f"kvtpng: {{d}}/full/o.bmp: {WRITE}: No space left on device\n", 1),
        ("full file system, PNG", "full", ["write", "{d}/big.bmp", "{d}/full/o.png"],
         f"kvtpng: {{d}}/full/o.png: {WRITE}: No space left on device\n", 1),
        ("file size limit, BMP", "limit", ["read", "{d}/big.png", "{d}/o.bmp"],
         f"kvtpng: {{d}}/o.bmp: {WRITE}: File too large\n", 1),
        ("file size limit, PNG", "limit", ["write", "{d}/big.bmp", "{d}/o.png"],
         f"kvtpng: {{d}}/o.png: {WRITE}: File too large\n", 1),
        ("reader gone", "leaving", ["convert", "-q", "-o", "{d}/pipe", "{d}/big.png"],
         f"kvtpng: {{d}}/pipe/big.bmp: {WRITE}: Broken pipe\nkvtpng: 0 files converted, 0 skipped, 1 failed\n", 1),
        # What convert refuses before it starts, and the closing summary.
        ("neither .png nor .bmp", "plain", ["convert", "{d}/notes.txt"],
         "kvtpng: {d}/notes.txt: not converted: the name ends in neither .png nor .bmp\n"
         "kvtpng: 0 files converted, 0 skipped, 1 failed\n", 1),
        ("each other's outputs", "plain", ["convert", "{d}/ok.png", "{d}/ok.bmp"],
         "kvtpng: {d}/ok.png and {d}/ok.bmp are each other's outputs; neither is converted "
         "(-n leaves outputs that exist)\nkvtpng: 0 files converted, 0 skipped, 2 failed\n", 1),
        ("output among the inputs", "plain", ["convert", "-o", "{d}/one", "{d}/ok.png", "{d}/one/ok.bmp"],
         "kvtpng: {d}/ok.png: not converted: its output {d}/one/ok.bmp is one of the inputs "
         "(-n leaves outputs that exist)\nkvtpng: 1 file converted, 0 skipped, 1 failed\n", 1),
        ("one output for two inputs", "plain", ["convert", "-o", "{d}/open", "{d}/ok.png", "{d}/twin/ok.png"],
         "kvtpng: {d}/open/ok.bmp: the output of both {d}/ok.png and {d}/twin/ok.png; neither is converted\n"
         "kvtpng: 0 files converted, 0 skipped, 2 failed\n", 1),
        ("-n leaves outputs that exist", "plain", ["convert", "-n", "{d}/ok.png", "{d}/ok.bmp", "{d}/twin/ok.png"],
         "kvtpng: 1 file converted, 2 skipped, 0 failed\n", 0),
        # A file named like an option.
        ("file named like an option", "plain", ["info", "-x.png"],
         "kvtpng: info: unknown option '-x.png'; to name a file so, put -- before it or write ./-x.png\n"
         + USAGE_HINT, 2),
    ]

    def setUp(self):
        super().setUp()
        os.chmod(self.dir, 0o755)  # for the ordinary user below
        good = self.put("ok.png", png_rgb(3, 2)[0])
        self.put("ok.bmp", fx.encode_bmp(2, 1, 24, [[(1, 2, 3), (4, 5, 6)]]))
        data = bytearray(self.get("ok.png"))
        data[20] ^= 0xFF  # inside IHDR's data
        self.put("crc.png", bytes(data))
        self.put("short.png", self.get("ok.png")[:-20])
        self.put("text.png", b"just some text, not an image\n")
        self.put("wide.png", fx.encode_png(70000, 1, 1, fx.GRAY, [[0] * 70000]))
        width, height = 600, 600
        size = fx.bmp_stride(24, width) * height
        self.put("big.bmp", struct.pack("<2sIHHIIiiHHIIiiII", b"BM", 54 + size, 0, 0, 54, 40, width,
                                        height, 1, 24, 0, size, 2835, 2835, 0, 0) + os.urandom(size))
        os.mkdir(self.path("folder.png"))
        os.mkfifo(self.path("in.fifo"))
        os.mkfifo(self.path("out.fifo"))
        self.put("big.png", fx.encode_png(200, 200, 8, fx.RGB, [os.urandom(600) for _ in range(200)]))
        for name, data in (("empty.png", b""), ("empty.bmp", b""), ("notes.txt", b"a note\n"),
                           ("photo.jpg", b"\xff\xd8\xff\xe0\x00\x10JFIF\x00"), ("anim.png", b"GIF89a\x01\x00"),
                           ("scan.tif", b"II*\x00\x08\x00\x00\x00"), ("pic.webp", b"RIFF\x1a\x00\x00\x00WEBPVP8 ")):
            self.put(name, data)
        for folder in ("twin", "one", "pipe", "full"):
            os.mkdir(self.path(folder))
        shutil.copy(good, self.path("twin/ok.png"))
        shutil.copy(self.path("ok.bmp"), self.path("one/ok.bmp"))
        os.mkfifo(self.path("pipe/big.bmp"))
        for name in ("secret.png", "secret.bmp"):
            shutil.copy(good, self.path(name))
            os.chmod(self.path(name), 0)
        os.mkdir(self.path("locked"), 0o555)
        os.chmod(self.path("locked"), 0o555)
        os.mkdir(self.path("open"))
        os.chmod(self.path("open"), 0o777)
        self.put("open/readonly.png", b"old")
        os.chmod(self.path("open/readonly.png"), 0o444)
        self.addCleanup(os.chmod, self.path("locked"), 0o755)

    def start(self, args, **kwargs):
        return subprocess.Popen([KVTPNG, *args], stderr=subprocess.PIPE, **kwargs)

    def wait_for_handler(self, process):
        """Until the tool catches SIGINT (its handler is in place)."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(f"/proc/{process.pid}/status") as status:
                caught = [int(line.split()[1], 16) for line in status if line.startswith("SigCgt:")]
            if caught and caught[0] & (1 << (signal.SIGINT - 1)):
                return
            time.sleep(0.01)
        self.fail("the tool never caught SIGINT")

    def reader(self, args):
        """The reading end of the output: the FIFO, or a pipe as standard output."""
        if "-" in args:
            reading, writing = os.pipe()
            return reading, {"stdout": writing}, writing
        reading = os.open(self.path("out.fifo"), os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(reading, True)
        return reading, {}, None

    def wait_until_full(self, reading):
        """Until the save has filled the pipe and waits for room."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if struct.unpack("i", fcntl.ioctl(reading, termios.FIONREAD, b"\0" * 4))[0] >= 65536:
                return
            time.sleep(0.01)
        self.fail("the save never filled the pipe")

    def run_case(self, how, args):
        """Runs one case; returns (status, stderr)."""
        if how == "plain":
            result = run(*args)
            return result.returncode, result.stderr
        if how == "user":
            tool, environment, become = ordinary_user(self.dir)
            result = subprocess.run([tool, *args], capture_output=True, text=True, env=environment,
                                    preexec_fn=become, cwd=self.dir, timeout=120)
            return result.returncode, result.stderr
        if how == "append":
            folder = self.path("append")
            os.makedirs(folder, exist_ok=True)
            self.put("append/old.png", b"old")
            flagged = subprocess.run(["chattr", "+a", folder], capture_output=True, text=True)
            if flagged.returncode != 0:
                self.skipTest(f"chattr +a needs root and a file system with the flag: {flagged.stderr.strip()}")
            self.addCleanup(subprocess.run, ["chattr", "-a", folder])
            result = run(*args)
            return result.returncode, result.stderr
        if how == "nothing":
            result = run(*args, stdin=subprocess.DEVNULL)
            return result.returncode, result.stderr
        if how == "limit":
            def limited():
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
                resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
            result = run(*args, preexec_fn=limited)
            return result.returncode, result.stderr
        if how == "full":
            return self.run_on_a_full_file_system(args)
        if how == "leaving":
            process = self.start(args)
            reading = os.open(self.path("pipe/big.bmp"), os.O_RDONLY | os.O_NONBLOCK)
            poller = select.poll()
            poller.register(reading, select.POLLIN)
            came = poller.poll(60_000)
            os.close(reading)
            self.assertTrue(came, "no data came through the FIFO")
            return process.wait(60), self.drain_stderr(process)
        if how == "terminal":
            master, slave = pty.openpty()
            try:
                result = run(*args, stdout=slave, stderr=subprocess.PIPE)
            finally:
                os.close(slave)
                os.close(master)
            return result.returncode, result.stderr
        if how == "stop":
            stdin_read, stdin_write = os.pipe()
            process = self.start(args, stdin=stdin_read)
            os.close(stdin_read)
            self.wait_for_handler(process)
            process.send_signal(signal.SIGINT)
            status = process.wait(60)
            os.close(stdin_write)
            return status, self.drain_stderr(process)
        reading, streams, writing = self.reader(args)
        process = self.start(args, **streams)
        if writing is not None:
            os.close(writing)
        with os.fdopen(reading, "rb") as pipe:
            self.wait_until_full(reading)
            process.send_signal(signal.SIGINT)
            first = process.stderr.readline()
            if how == "twice":
                process.send_signal(signal.SIGINT)
                status = process.wait(60)
                return status, first.decode() + self.drain_stderr(process)
            received = pipe.read()
        status = process.wait(60)
        # The signal cut nothing short: the whole file arrived, as a save without one writes it.
        self.assertEqual(run("write", self.path("big.bmp"), self.path("want.png")).returncode, 0)
        self.assertEqual(received, self.get("want.png"))
        return status, first.decode() + self.drain_stderr(process)

    def run_on_a_full_file_system(self, args):
        """Runs the tool with {d}/full a tmpfs of 64 KiB, mounted through the C library (a
        bare system may have no mount command)."""
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong,
                               ctypes.c_char_p]
        libc.umount2.argtypes = [ctypes.c_char_p, ctypes.c_int]
        folder = os.fsencode(self.path("full"))
        no_suid, no_dev = 2, 4  # MS_NOSUID, MS_NODEV
        if libc.mount(b"tmpfs", folder, b"tmpfs", no_suid | no_dev, b"size=64k") != 0:
            why = os.strerror(ctypes.get_errno())
            self.skipTest(f"cannot mount a small tmpfs here (needs root): {why}")
        try:
            result = run(*args)
        finally:
            if libc.umount2(folder, 0) != 0:
                self.fail(f"unmounting {folder}: {os.strerror(ctypes.get_errno())}")
        return result.returncode, result.stderr

    def drain_stderr(self, process):
        text = process.stderr.read().decode()
        process.stderr.close()
        return text

    def test_each_case_prints_its_message_and_exits_with_its_status(self):
        for case, how, args, stderr, status in self.CASES:
            with self.subTest(case):
                args = [a.replace("{d}", self.dir) for a in args]
                got_status, got_stderr = self.run_case(how, args)
                self.assertEqual((got_stderr, got_status), (stderr.replace("{d}", self.dir), status))
        self.assertEqual(leftovers(self.dir), [])

class InPlace(Folder):
    """An output with a second name is written in place, over a named copy of its old
    contents that the tool names when it stays."""

    def setUp(self):
        super().setUp()
        self.bmp = self.put("in.bmp", fx.encode_bmp(40, 30, 24, [[(x, y, 7) for x in range(40)]
                                                                  for y in range(30)]))
        self.out = self.put("out.png", b"old contents")
        os.link(self.out, self.path("second.png"))
        self.kept = self.path(".out.png.kvtpng32-old")

    def test_a_copy_that_differs_refuses_the_save_and_is_named(self):
        self.put(".out.png.kvtpng32-old", b"older contents")
        result = run("write", self.bmp, self.out)
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"kvtpng: {self.out}: {CREATE}", result.stderr)
        self.assertIn(f"its old contents are kept in {self.kept}", result.stderr)
        self.assertEqual(self.get("out.png"), b"old contents")
        self.put("out.png", self.get(".out.png.kvtpng32-old"))  # put back, the same file
        self.assertEqual(run("write", self.bmp, self.out).returncode, 0)
        self.assertTrue(self.get("second.png").startswith(fx.PNG_SIGNATURE))
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.bmp", "out.png", "second.png"])

    def test_stop_signals_wait_while_the_file_is_overwritten(self):
        """The save waits for the file's lock, held here, with the stop signals held off:
        neither a first nor a second SIGINT ends the tool before the file is whole."""
        holder = os.open(self.out, os.O_RDONLY)
        self.addCleanup(lambda: os.close(holder) if holder is not None else None)
        shared = struct.pack("hhqqi4x", fcntl.F_RDLCK, os.SEEK_SET, 0, 0, 0)
        fcntl.fcntl(holder, getattr(fcntl, "F_OFD_SETLK", 37), shared)
        process = subprocess.Popen([KVTPNG, "write", self.bmp, self.out], stderr=subprocess.PIPE,
                                   text=True)
        wchan = f"/proc/{process.pid}/wchan"
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(wchan) as f:
                if "setlk" in f.read():
                    break
            time.sleep(0.01)
        for _ in range(2):
            process.send_signal(signal.SIGINT)
            time.sleep(0.3)
        self.assertIsNone(process.poll(), "the tool ended while the save waited")
        self.assertEqual(self.get("out.png"), b"old contents")
        os.close(holder)
        holder = None
        status = process.wait(60)
        message = process.stderr.read()
        process.stderr.close()
        self.assertEqual(status, -signal.SIGINT, message)
        self.assertIn("kvtpng: finishing", message)
        self.assertTrue(self.get("second.png").startswith(fx.PNG_SIGNATURE))
        self.assertEqual(sorted(os.listdir(self.dir)), ["in.bmp", "out.png", "second.png"])


if __name__ == "__main__":
    KVTPNG = os.path.abspath(sys.argv.pop(1))
    unittest.main()
