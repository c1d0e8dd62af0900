#!/usr/bin/python3
"""Writes the BMP fixtures of tests/tools/bmp_test.py and what each must decode to.

    make_fixtures.py [FOLDER]   (default: this script's folder)

Run it once, by hand, and commit what it writes; the tests need neither ImageMagick nor
Pillow.  It needs both (Debian's imagemagick and python3-pil).

Each fixture is a small BMP file (13 x 9 or 7 x 5 pixels, so that rows are padded) of one
flavour, written by ImageMagick's convert or by Pillow, or derived from such a file
(top-down from bottom-up, a 108-byte header from a 124-byte one), or built here where
neither program writes the flavour (run-length files with deltas, 4-bit run-length files,
odd bit-field masks).  expected.json gives, for each, the block the tool must make:

    {"file": ..., "made": how the file was made, "decoded": who decoded it,
     "bits": 1, 4, 8 or 24, "width": ..., "height": ...,
     "palette": [[r, g, b], ...] (indexed only: the entries the file holds),
     "rows": one hex string a row from the top: an index a pixel, or r, g, b}

"decoded" is Pillow wherever Pillow decodes the flavour, and this script where it does
not: odd masks, alpha in 16-bit files (Pillow 9.4 drops it, ImageMagick 6.9.11 misreads
it), deltas (Pillow 9.4 reads their two bytes twice) and literal runs of odd length at 4
bits (Pillow 9.4 cuts them short); there Pillow checks twins without those parts.  Alpha
is composited over black in 8 bits as libpng does: with t = c * a + 128, the result is
(t + (t >> 8)) >> 8.
"""
import io
import json
import os
import struct
import subprocess
import sys
import tempfile

CONVERT = "/usr/bin/convert"
try:
    from PIL import Image
except ImportError:
    Image = None
if Image is None or not os.path.exists(CONVERT):
    sys.exit("make_fixtures.py needs ImageMagick and Pillow: apt-get install imagemagick python3-pil")


def over_black(c, a):
    t = c * a + 128
    return (t + (t >> 8)) >> 8


def scaled(v, bits):
    return v * 255 // ((1 << bits) - 1)


# --- source images ------------------------------------------------------------------------

def rgb_image(w=13, h=9):
    im = Image.new("RGB", (w, h))
    for y in range(h):
        for x in range(w):
            im.putpixel((x, y), ((x * 19 + y * 3) % 256, (y * 29 + 7) % 256, (x * y * 7 + 40) % 256))
    return im


def rgba_image(w=13, h=9):
    im = Image.new("RGBA", (w, h))
    alphas = [0, 255, 128, 1, 254, 77]
    for y in range(h):
        for x in range(w):
            r, g, b = (x * 19 + y * 3) % 256, (y * 29 + 7) % 256, (x * y * 7 + 40) % 256
            im.putpixel((x, y), (r, g, b, alphas[(x + 2 * y) % len(alphas)]))
    return im


def palette_image(colours, w=13, h=9):
    im = Image.new("P", (w, h))
    table = []
    for i in range(colours):
        table += [(i * 37 + 11) % 256, (i * 91 + 5) % 256, (200 - i * 13) % 256]
    im.putpalette(table)
    for y in range(h):
        for x in range(w):
            im.putpixel((x, y), (x * 3 + y * 5) % colours)
    return im


# --- expectations -------------------------------------------------------------------------

def header_facts(data):
    """(bits, entries in the file's colour table) from the file's own header."""
    size = struct.unpack_from("<I", data, 14)[0]
    if size == 12:
        bits = struct.unpack_from("<H", data, 24)[0]
        return bits, 1 << bits
    bits, used = struct.unpack_from("<H", data, 28)[0], struct.unpack_from("<I", data, 46)[0]
    return bits, used or (1 << bits) if bits <= 8 else 0


def pillow_expect(data, alpha=None):
    """The block Pillow's decoding gives.  `alpha`: rows of alpha values to composite with,
    where Pillow drops a file's alpha."""
    im = Image.open(io.BytesIO(data))
    im.load()
    w, h = im.size
    bits, entries = header_facts(data)
    if im.mode in ("P", "L", "1"):
        if im.mode == "P":
            flat = im.getpalette()
            palette = [flat[i:i + 3] for i in range(0, len(flat), 3)]
            values = [[im.getpixel((x, y)) for x in range(w)] for y in range(h)]
        elif im.mode == "L":
            palette = [[i, i, i] for i in range(entries)]
            values = [[im.getpixel((x, y)) for x in range(w)] for y in range(h)]
        else:
            palette = [[0, 0, 0], [255, 255, 255]]
            values = [[im.getpixel((x, y)) // 255 for x in range(w)] for y in range(h)]
        return dict(bits=bits, width=w, height=h, palette=palette,
                    rows=[bytes(row).hex() for row in values])
    rows = []
    for y in range(h):
        row = bytearray()
        for x in range(w):
            p = im.getpixel((x, y))
            a = p[3] if im.mode == "RGBA" else (alpha[y][x] if alpha else 255)
            row += bytes(over_black(c, a) for c in p[:3])
        rows.append(row.hex())
    return dict(bits=24, width=w, height=h, palette=None, rows=rows)


def fields_expect(data):
    """The block of a bit-field file of 16 or 32 bits with its masks in a header of 56
    bytes or more, decoded here: for 16-bit alpha, which Pillow 9.4 drops and ImageMagick
    6.9.11 misreads."""
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    offset = struct.unpack_from("<I", data, 10)[0]
    masks = struct.unpack_from("<4I", data, 54)
    stride = (bits * width + 31) // 32 * 4
    rows = []
    for y in range(abs(height)):
        stored = offset + stride * (y if height < 0 else height - 1 - y)
        out = bytearray()
        for x in range(width):
            v = int.from_bytes(data[stored + x * bits // 8:stored + (x + 1) * bits // 8], "little")
            fields = []
            for m in masks:
                shift = (m & -m).bit_length() - 1
                fields.append(scaled((v & m) >> shift, bin(m).count("1")) if m else 255)
            out += bytes(over_black(c, fields[3]) for c in fields[:3])
        rows.append(out.hex())
    return dict(bits=24, width=width, height=abs(height), palette=None, rows=rows)


# --- files --------------------------------------------------------------------------------

def pillow_bmp(im):
    out = io.BytesIO()
    im.save(out, "BMP")
    return out.getvalue()


def magick_bmp(im, *args, form="BMP"):
    with tempfile.TemporaryDirectory() as folder:
        source, target = os.path.join(folder, "in.png"), os.path.join(folder, "out.bmp")
        im.save(source)
        subprocess.run([CONVERT, source, *args, f"{form}:{target}"], check=True)
        with open(target, "rb") as f:
            return f.read()


def top_down(data):
    """The same uncompressed image with its rows stored top first and a negative height."""
    size = struct.unpack_from("<I", data, 14)[0]
    assert size >= 40 and struct.unpack_from("<I", data, 30)[0] in (0, 3)
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    stride = (bits * width + 31) // 32 * 4
    rows = [data[offset + stride * i:offset + stride * (i + 1)] for i in range(height)]
    out = bytearray(data[:offset]) + b"".join(reversed(rows)) + data[offset + stride * height:]
    struct.pack_into("<i", out, 22, -height)
    return bytes(out)


def v4_from_v5(data):
    """A 124-byte header cut to the 108 bytes of the header before it."""
    assert struct.unpack_from("<I", data, 14)[0] == 124
    out = bytearray(data[:14 + 108] + data[14 + 124:])
    struct.pack_into("<I", out, 2, len(out))
    struct.pack_into("<I", out, 10, struct.unpack_from("<I", data, 10)[0] - 16)
    struct.pack_into("<I", out, 14, 108)
    return bytes(out)


def bmp_file(width, height, bits, compression, pixels, table=b"", info_size=40, masks=None,
             masks_after=False, used=0):
    """A BMP file around `pixels` (the stored bytes); masks in the header from 52 bytes
    on, or after a 40-byte header."""
    info = struct.pack("<IiiHHIIiiII", info_size, width, height, 1, bits, compression, len(pixels),
                       2835, 2835, used, 0)
    extra = b""
    if masks is not None:
        packed = struct.pack("<4I", *masks)
        if masks_after:
            extra = packed[:12]
        else:
            info += packed
    info = info[:info_size] + b"\x00" * (info_size - len(info))
    offset = 14 + info_size + len(extra) + len(table)
    head = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return head + info + extra + table + pixels


def masked_file(width, height, bits, masks, values, info_size=124, masks_after=False):
    """Bit-field pixels from `values` (one integer a pixel, rows from the top), and the
    block they must make: each field scaled to 8 bits, alpha composited over black."""
    stride = (bits * width + 31) // 32 * 4
    stored = b""
    for row in reversed(values):
        packed = b"".join(v.to_bytes(bits // 8, "little") for v in row)
        stored += packed + b"\x00" * (stride - len(packed))
    rows = []
    for row in values:
        out = bytearray()
        for v in row:
            fields = []
            for m in masks:
                if m == 0:
                    fields.append(None)
                    continue
                shift = (m & -m).bit_length() - 1
                fields.append(scaled((v & m) >> shift, bin(m).count("1")))
            a = 255 if fields[3] is None else fields[3]
            out += bytes(over_black(c, a) for c in fields[:3])
        rows.append(out.hex())
    data = bmp_file(width, height, bits, 3, stored, info_size=info_size, masks=masks,
                    masks_after=masks_after)
    return data, dict(bits=24, width=width, height=height, palette=None, rows=rows)


def rle_file(width, height, bits, stream, table, top=False):
    return bmp_file(width, -height if top else height, bits, 1 if bits == 8 else 2, stream,
                    table=b"".join(bytes((b, g, r, 0)) for r, g, b in table), used=len(table))


def rle_expect(width, height, bits, grid, table):
    return dict(bits=bits, width=width, height=height, palette=[list(c) for c in table],
                rows=[bytes(row).hex() for row in grid])


def rle8_with_escapes(delta=True):
    """7 x 5 at 8 bits: runs, literal runs of odd and even length, end of line, a delta
    and an early end of bitmap (or, without `delta`, runs of index 0 in their place).  Rows
    are listed bottom first, as stored."""
    w, h = 7, 5
    grid = [[0] * w for _ in range(h)]  # bottom row first
    s = bytearray()
    s += bytes((3, 5, 4, 6)); grid[0][0:3] = [5] * 3; grid[0][3:7] = [6] * 4
    s += bytes((0, 0))
    s += bytes((0, 3, 1, 2, 3, 0)); grid[1][0:3] = [1, 2, 3]          # odd literal, padded
    s += bytes((0, 4, 7, 8, 9, 10)); grid[1][3:7] = [7, 8, 9, 10]     # even literal
    s += bytes((0, 0))
    s += bytes((2, 11)); grid[2][0:2] = [11, 11]
    if delta:
        s += bytes((0, 2, 3, 1))                                      # to x 5 of row 3
    else:
        s += bytes((5, 0, 0, 0, 5, 0))
    s += bytes((2, 12)); grid[3][5:7] = [12, 12]
    s += bytes((0, 0))
    s += bytes((1, 13)); grid[4][0] = 13
    if not delta:
        s += bytes((6, 0))
    s += bytes((0, 1))
    table = [((i * 23) % 256, (i * 71) % 256, (255 - i * 9) % 256) for i in range(14)]
    return w, h, grid, s, table


def rle4_with_escapes(odd_literals, delta=True):
    """7 x 5 at 4 bits, as above; with `odd_literals` a literal run of odd length too."""
    w, h = 7, 5
    grid = [[0] * w for _ in range(h)]
    s = bytearray()
    s += bytes((7, 0x12)); grid[0] = [1, 2, 1, 2, 1, 2, 1]
    s += bytes((0, 0))
    s += bytes((0, 4, 0x34, 0x56)); grid[1][0:4] = [3, 4, 5, 6]       # 2 bytes: no padding
    s += bytes((3, 0x78)); grid[1][4:7] = [7, 8, 7]
    s += bytes((0, 0))
    if odd_literals:
        s += bytes((0, 5, 0x9A, 0xBC, 0xD0, 0)); grid[2][0:5] = [9, 10, 11, 12, 13]
    else:
        s += bytes((0, 6, 0x9A, 0xBC, 0xDE, 0)); grid[2][0:6] = [9, 10, 11, 12, 13, 14]
    s += bytes((0, 0))
    if delta:
        s += bytes((0, 2, 4, 1))                                      # to x 4 of row 4
    else:
        s += bytes((7, 0, 0, 0, 4, 0))
    s += bytes((2, 0xF1)); grid[4][4:6] = [15, 1]
    if not delta:
        s += bytes((1, 0))
    s += bytes((0, 1))
    table = [((i * 40) % 256, (i * 17) % 256, (i * 90 + 3) % 256) for i in range(16)]
    return w, h, grid, s, table


def fixtures():
    rgb, rgba = rgb_image(), rgba_image()
    pal256, pal16, pal2 = palette_image(60), palette_image(16), palette_image(2)
    out = []

    def add(name, made, data, expect=None, decoded="Pillow"):
        expect = expect or pillow_expect(data)
        out.append((name, data, dict(file=name, made=made, decoded=decoded, **expect)))

    add("pillow-1.bmp", "Pillow, mode 1", pillow_bmp(pal2.convert("1")))
    add("pillow-8.bmp", "Pillow, mode P", pillow_bmp(pal256))
    add("pillow-8-grey.bmp", "Pillow, mode L", pillow_bmp(rgb.convert("L")))
    add("pillow-24.bmp", "Pillow, mode RGB", pillow_bmp(rgb))
    add("pillow-32.bmp", "Pillow, mode RGBA (32 bits, compression 0: the fourth byte unused)",
        pillow_bmp(rgba))
    add("pillow-24-top-down.bmp", "pillow-24.bmp, rows top first", top_down(pillow_bmp(rgb)))
    add("pillow-8-top-down.bmp", "pillow-8.bmp, rows top first", top_down(pillow_bmp(pal256)))

    add("magick-bmp3-1.bmp", "convert -type Palette BMP3:", magick_bmp(pal2, "-type", "Palette", form="BMP3"))
    add("magick-bmp3-4.bmp", "convert -type Palette BMP3:", magick_bmp(pal16, "-type", "Palette", form="BMP3"))
    add("magick-bmp3-8.bmp", "convert -type Palette BMP3:", magick_bmp(pal256, "-type", "Palette", form="BMP3"))
    add("magick-bmp3-24.bmp", "convert BMP3:", magick_bmp(rgb, form="BMP3"))
    add("magick-rle8.bmp", "convert -type Palette -compress RLE BMP3:",
        magick_bmp(pal256, "-type", "Palette", "-compress", "RLE", form="BMP3"))
    add("magick-v5-rle8.bmp", "convert -type Palette -compress RLE BMP:",
        magick_bmp(pal256, "-type", "Palette", "-compress", "RLE"))
    add("magick-v5-8.bmp", "convert -type Palette BMP: (124-byte header)",
        magick_bmp(pal256, "-type", "Palette"))
    add("magick-v5-24.bmp", "convert BMP: (124-byte header)", magick_bmp(rgb))
    v5_32 = magick_bmp(rgba)
    add("magick-v5-32-alpha.bmp", "convert BMP: of an image with alpha (bit fields with alpha)", v5_32)
    add("magick-v4-32-alpha.bmp", "magick-v5-32-alpha.bmp, its header cut to 108 bytes", v4_from_v5(v5_32))
    add("magick-v5-32-alpha-top-down.bmp", "magick-v5-32-alpha.bmp, rows top first", top_down(v5_32))
    add("magick-v5-565.bmp", "convert -define bmp:subtype=RGB565 BMP:",
        magick_bmp(rgb, "-define", "bmp:subtype=RGB565"))
    add("magick-v4-565.bmp", "magick-v5-565.bmp, its header cut to 108 bytes",
        v4_from_v5(magick_bmp(rgb, "-define", "bmp:subtype=RGB565")))
    add("magick-v5-555.bmp", "convert -define bmp:subtype=RGB555 BMP:",
        magick_bmp(rgb, "-define", "bmp:subtype=RGB555"))
    for subtype in ("ARGB1555", "ARGB4444"):
        data = magick_bmp(rgba, "-define", f"bmp:subtype={subtype}")
        mine = fields_expect(data)
        if subtype == "ARGB1555":  # Pillow decodes the colours, dropping the alpha
            opaque = fields_expect(data[:54 + 12] + b"\0\0\0\0" + data[54 + 16:])
            assert pillow_expect(data) == opaque, "Pillow and this script disagree on 5-5-5"
        add(f"magick-v5-{subtype.lower()}.bmp", f"convert -define bmp:subtype={subtype} BMP:",
            data, mine, "this script: Pillow 9.4 drops 16-bit alpha, ImageMagick 6.9.11 misreads it")
    add("magick-os2-1.bmp", "convert -type Palette BMP2: (12-byte header)",
        magick_bmp(pal2, "-type", "Palette", form="BMP2"))
    add("magick-os2-4.bmp", "convert -type Palette BMP2: (12-byte header)",
        magick_bmp(pal16, "-type", "Palette", form="BMP2"))
    add("magick-os2-8.bmp", "convert -type Palette BMP2: (12-byte header)",
        magick_bmp(pal256, "-type", "Palette", form="BMP2"))
    add("magick-os2-24.bmp", "convert BMP2: (12-byte header)", magick_bmp(rgb, form="BMP2"))

    # Flavours neither program writes by default.  Pillow 9.4 reads a delta's two bytes
    # twice and cuts literal runs of odd length at 4 bits short, so it checks twins of
    # these files that have neither.
    # It also refuses data that ends early, so the twins end with their last pixel.
    w, h, grid, stream, table = rle8_with_escapes(delta=False)
    twin = rle_file(w, h, 8, bytes(stream), table)
    assert pillow_expect(twin) == rle_expect(w, h, 8, grid[::-1], table)
    for top in (False, True):
        w, h, grid, stream, table = rle8_with_escapes()
        mine = rle_expect(w, h, 8, grid if top else grid[::-1], table)
        name = "rle8-top-down.bmp" if top else "rle8-escapes.bmp"
        add(name, "here: runs, literal runs, end of line, delta, end of bitmap" +
            (", a negative height" if top else ""), rle_file(w, h, 8, bytes(stream), table, top=top),
            mine, "this script; Pillow agrees on its twin without a delta")
    w, h, grid, stream, table = rle4_with_escapes(False, delta=False)
    twin = rle_file(w, h, 4, bytes(stream), table)
    assert pillow_expect(twin) == rle_expect(w, h, 4, grid[::-1], table)
    for odd in (False, True):
        w, h, grid, stream, table = rle4_with_escapes(odd)
        add("rle4-odd-literal.bmp" if odd else "rle4-escapes.bmp",
            "here: 4-bit runs, literal runs, end of line, delta, end of bitmap" +
            (", a literal run of 5 pixels" if odd else ""),
            rle_file(w, h, 4, bytes(stream), table), rle_expect(w, h, 4, grid[::-1], table),
            "this script; Pillow agrees on a twin without a delta or odd literal run")

    values = [[(x * 0x2468ACE1 + y * 0x1357 + x * y * 0x9E3779B9) & 0xFFFFFFFF for x in range(7)]
              for y in range(5)]
    data, mine = masked_file(7, 5, 32, (0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000), values)
    add("bitfields-32-10-10-10-2.bmp", "here: 10-bit colour fields and a 2-bit alpha field", data, mine,
        "this script")
    data, mine = masked_file(7, 5, 32, (0x000000FF, 0x0000FF00, 0x00FF0000, 0),
                             values, info_size=40, masks_after=True)
    add("bitfields-32-rgbx-info40.bmp", "here: red in the low byte, masks after a 40-byte header",
        data, mine, "this script")
    values16 = [[v & 0xFFFF for v in row] for row in values]
    data, mine = masked_file(7, 5, 16, (0xE000, 0x1F80, 0x007F, 0), values16)
    add("bitfields-16-3-6-7.bmp", "here: a 3-bit red, 6-bit green and 7-bit blue field", data, mine,
        "this script")
    data, mine = masked_file(7, 5, 16, (0xF800, 0x07E0, 0x001F, 0), values16, info_size=40,
                             masks_after=True)
    assert pillow_expect(data) == mine, "Pillow and this script disagree on bitfields-16-565-info40.bmp"
    add("bitfields-16-565-info40.bmp", "here: 5-6-5 masks after a 40-byte header", data, mine)
    values24 = [[v & 0xFFFFFF for v in row] for row in values]
    data, mine = masked_file(7, 5, 24, (0x0000FF, 0x00FF00, 0xFF0000, 0), values24)
    add("bitfields-24-rgb.bmp", "here: 24 bits in fields, red in the low byte", data, mine,
        "this script")
    return out


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    expected = []
    for name, data, expect in fixtures():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        expected.append(expect)
    with open(os.path.join(folder, "expected.json"), "w") as f:
        json.dump(expected, f, indent=1)
        f.write("\n")
    print(f"{len(expected)} fixtures in {folder}")


if __name__ == "__main__":
    main()
